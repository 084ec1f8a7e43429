import QtQuick 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// A grey stand-in for one result row while the first results come.
RowLayout {
    id: unifiedSearchResultSkeletonItemDetails

    property color skeletonColor: palette.light

    spacing: Style.trayHorizontalMargin
    height: Style.trayWindowHeaderHeight

    Rectangle {
        Layout.preferredWidth: Style.unifiedSearchResultIconWidth
        Layout.preferredHeight: Style.unifiedSearchResultIconWidth
        Layout.leftMargin: Style.unifiedSearchResultIconLeftMargin
        radius: width / 2
        color: unifiedSearchResultSkeletonItemDetails.skeletonColor
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.rightMargin: Style.unifiedSearchResultTextRightMargin
        spacing: 4

        Rectangle {
            Layout.preferredWidth: parent.width * 0.6
            Layout.preferredHeight: Style.unifiedSearchResultTitleFontSize
            color: unifiedSearchResultSkeletonItemDetails.skeletonColor
        }
        Rectangle {
            Layout.preferredWidth: parent.width * 0.4
            Layout.preferredHeight: Style.unifiedSearchResultSublineFontSize
            color: unifiedSearchResultSkeletonItemDetails.skeletonColor
        }
    }
}
