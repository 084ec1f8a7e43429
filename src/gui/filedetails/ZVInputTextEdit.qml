import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// A multi-line editor with a round confirm button at its bottom right; the
// button finishes the editing like a loss of focus does.
TextArea {
    id: root

    readonly property alias submitButton: submitButton
    readonly property int textMargin: Style.smallSpacing

    implicitHeight: Math.max(Style.parloReplyTextFieldPreferredHeight, contentHeight + topPadding + bottomPadding)
    wrapMode: TextEdit.Wrap
    selectByMouse: true
    leftPadding: textMargin
    topPadding: textMargin
    bottomPadding: textMargin
    rightPadding: submitButton.width + textMargin

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        border.width: Style.normalBorderWidth
        border.color: root.activeFocus ? Style.accentColor : root.palette.dark
        color: root.palette.base
    }

    RoundButton {
        id: submitButton
        objectName: "submitButton"
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        anchors.margins: 1
        width: Style.parloReplyTextFieldPreferredHeight - 2
        height: width
        flat: true
        focusPolicy: Qt.NoFocus
        enabled: root.text !== ""
        icon.source: "image://svgimage-custom-color/confirm.svg/" + root.palette.dark
        icon.color: "transparent"
        icon.width: Style.smallIconSize
        icon.height: Style.smallIconSize
        onClicked: root.editingFinished()
    }
}
