import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// A found item: its icon (or the provider's placeholder), title and subline.
RowLayout {
    id: unifiedSearchResultItemDetails

    property string title: ""
    property string subline: ""
    property string icons: ""
    property string iconPlaceholder: ""
    property bool iconsIsThumbnail: false
    property bool isRounded: false

    readonly property int iconWidth: iconsIsThumbnail ? Style.unifiedSearchResultIconWidth : Style.unifiedSearchResultSmallIconWidth
    readonly property bool masked: GraphicsInfo.api !== GraphicsInfo.Software

    spacing: Style.trayHorizontalMargin

    Item {
        Layout.preferredWidth: Style.trayListItemIconSize
        Layout.preferredHeight: Style.trayListItemIconSize
        Layout.leftMargin: Style.unifiedSearchResultIconLeftMargin

        Image {
            id: unifiedSearchResultThumbnail
            objectName: "unifiedSearchResultThumbnail"
            anchors.centerIn: parent
            width: unifiedSearchResultItemDetails.iconWidth
            height: width
            // Drawn through the mask below where shader effects run; the
            // software renderer draws none, so it shows the picture itself.
            visible: !unifiedSearchResultItemDetails.masked && status === Image.Ready
            asynchronous: true
            cache: true
            source: unifiedSearchResultItemDetails.icons !== "" ? "image://tray-image-provider/" + unifiedSearchResultItemDetails.icons
                                                                : ""
            sourceSize.width: width
            sourceSize.height: height
        }

        Rectangle {
            id: mask
            anchors.fill: unifiedSearchResultThumbnail
            visible: false
            radius: unifiedSearchResultItemDetails.isRounded && unifiedSearchResultItemDetails.iconsIsThumbnail ? width / 2 : 3
        }

        OpacityMask {
            anchors.fill: unifiedSearchResultThumbnail
            source: unifiedSearchResultThumbnail
            maskSource: mask
            visible: unifiedSearchResultItemDetails.masked && unifiedSearchResultThumbnail.status === Image.Ready
        }

        Image {
            objectName: "unifiedSearchResultPlaceholder"
            anchors.centerIn: parent
            width: Style.unifiedSearchResultSmallIconWidth
            height: width
            visible: unifiedSearchResultThumbnail.status !== Image.Ready
            source: unifiedSearchResultItemDetails.iconPlaceholder !== "" ? "qrc" + unifiedSearchResultItemDetails.iconPlaceholder : ""
            sourceSize.width: width
            sourceSize.height: height
        }
    }

    ColumnLayout {
        Layout.fillWidth: true
        Layout.rightMargin: Style.unifiedSearchResultTextRightMargin
        spacing: 2

        EnforcedPlainTextLabel {
            objectName: "unifiedSearchResultTitle"
            Layout.fillWidth: true
            text: unifiedSearchResultItemDetails.title.replace(/[\r\n]+/g, " ")
            elide: Text.ElideRight
            font.pixelSize: Style.unifiedSearchResultTitleFontSize
        }
        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            text: unifiedSearchResultItemDetails.subline.replace(/[\r\n]+/g, " ")
            elide: Text.ElideRight
            font.pixelSize: Style.unifiedSearchResultSublineFontSize
            color: palette.midlight
        }
    }
}
