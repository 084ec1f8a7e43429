import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// A multi-line editor with a round confirm button at its bottom right; the
// button finishes the editing like a loss of focus does.
TextEdit {
    id: root

    readonly property alias submitButton: submitButton
    readonly property int textMargin: Style.smallSpacing

    height: Math.max(Style.parloReplyTextFieldPreferredHeight, contentHeight)
    wrapMode: TextEdit.Wrap
    selectByMouse: true
    color: Style.systemPalette.text
    selectionColor: Style.systemPalette.highlight
    selectedTextColor: Style.systemPalette.highlightedText
    leftPadding: textMargin
    topPadding: textMargin
    bottomPadding: textMargin
    rightPadding: submitButton.width + textMargin

    Rectangle {
        anchors.fill: parent
        z: -1
        radius: Style.slightlyRoundedButtonRadius
        border.width: Style.normalBorderWidth
        border.color: root.activeFocus ? Style.zvBlue : Style.systemPalette.dark
        color: Style.systemPalette.base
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
        icon.source: "image://svgimage-custom-color/confirm.svg/" + Style.systemPalette.dark
        icon.color: "transparent"
        icon.width: Style.smallIconSize
        icon.height: Style.smallIconSize
        onClicked: root.editingFinished()
    }
}
