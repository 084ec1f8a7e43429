import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// A button of a row's actions: filled in the account's header colour and
// bold when primary, plain otherwise.
Button {
    id: root

    property string toolTipText: ""
    property bool primaryButton: false
    property string imageSource: ""
    property string imageSourceHover: ""
    property string verb: ""
    property bool isParloReplyButton: false

    hoverEnabled: true
    padding: text === "" ? Style.smallSpacing : Style.standardSpacing
    icon.source: hovered && imageSourceHover !== "" ? imageSourceHover : imageSource
    icon.color: "transparent"
    font.bold: primaryButton

    background: Rectangle {
        radius: Style.mediumRoundedButtonRadius
        color: root.primaryButton ? (root.hovered ? Qt.lighter(Style.currentUserHeaderColor, 1.1) : Style.currentUserHeaderColor) : "transparent"
    }

    contentItem: Label {
        text: root.text
        font: root.font
        color: root.primaryButton ? Style.currentUserHeaderTextColor : palette.buttonText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
        textFormat: Text.PlainText
    }

    ZVToolTip {
        text: root.toolTipText
        delay: Qt.styleHints.mousePressAndHoldInterval
        visible: root.toolTipText !== "" && root.hovered
    }
}
