import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// A single-line field with a confirm button inside its right end. The
// button is enabled only for a non-empty, valid text and accepts the field.
TextField {
    id: root

    property bool validInput: true
    readonly property alias submitButton: submitButton
    readonly property color userAccentColor: UserModel.currentUser ? UserModel.currentUser.accentColor : Style.accentColor

    // The hint is grey as the window's other quieter texts; the default
    // shade reads too faintly on the field.
    placeholderTextColor: Style.zvSecondaryTextColor
    implicitHeight: Style.parloReplyTextFieldPreferredHeight
    rightPadding: submitButton.width + Style.smallSpacing
    selectByMouse: true

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        border.width: Style.normalBorderWidth
        border.color: root.activeFocus ? (root.validInput ? Style.accentColor : Style.errorBoxBackgroundColor)
                                       : root.palette.dark
        color: root.palette.base
    }

    Button {
        id: submitButton
        objectName: "submitButton"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        width: height
        flat: true
        focusPolicy: Qt.NoFocus
        enabled: root.text !== "" && root.validInput
        hoverEnabled: true
        icon.source: "image://svgimage-custom-color/confirm.svg/"
                     + (hovered && enabled ? root.userAccentColor : root.palette.dark)
        icon.color: "transparent"
        icon.width: Style.smallIconSize
        icon.height: Style.smallIconSize
        background: null
        onClicked: root.accepted()
    }
}
