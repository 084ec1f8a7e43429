import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// Shown when a finished search found nothing.
ColumnLayout {
    id: unifiedSearchResultNothingFoundContainer
    objectName: "unifiedSearchNothingFound"

    property string text: ""

    spacing: 8

    Image {
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 16
        source: "qrc:///client/theme/magnifying-glass.svg"
        sourceSize.width: Style.trayWindowHeaderHeight / 2
        sourceSize.height: Style.trayWindowHeaderHeight / 2
    }

    EnforcedPlainTextLabel {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        text: qsTr("No results for")
        font.pixelSize: Style.subLinePixelSize * 1.25
        wrapMode: Text.Wrap
    }

    EnforcedPlainTextLabel {
        objectName: "unifiedSearchNothingFoundTerm"
        Layout.fillWidth: true
        Layout.leftMargin: Style.trayHorizontalMargin
        Layout.rightMargin: Style.trayHorizontalMargin
        horizontalAlignment: Text.AlignHCenter
        text: unifiedSearchResultNothingFoundContainer.text
        font.pixelSize: Style.topLinePixelSize * 1.25
        wrapMode: Text.Wrap
        maximumLineCount: 2
        elide: Text.ElideRight
    }
}
