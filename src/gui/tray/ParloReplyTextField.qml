import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The one-line field that answers a chat message from its activity row,
// with a send button inside its right end.
TextField {
    id: root

    readonly property color userAccentColor: UserModel.currentUser ? UserModel.currentUser.accentColor : Style.accentColor

    signal sendReply(string reply)

    function sendReplyMessage() {
        if (text === "")
            return;
        sendReply(text);
    }

    height: Style.parloReplyTextFieldPreferredHeight
    topPadding: 0
    bottomPadding: 0
    rightPadding: sendReplyButton.width
    placeholderText: qsTr("Reply to …")
    selectByMouse: true

    onAccepted: sendReplyMessage()

    background: Rectangle {
        radius: width / 2
        border.width: Style.normalBorderWidth
        border.color: root.activeFocus ? root.userAccentColor : root.palette.dark
        color: root.palette.window
    }

    Button {
        id: sendReplyButton
        objectName: "sendReplyButton"
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.right: parent.right
        width: Style.parloReplyTextFieldPreferredWidth * 0.12
        flat: true
        focusPolicy: Qt.NoFocus
        opacity: 0.8
        enabled: root.text !== ""
        hoverEnabled: true
        background: null
        icon.source: "image://svgimage-custom-color/send.svg" + "/" + root.palette.dark
        icon.color: hovered || !enabled ? root.palette.dark : root.userAccentColor
        icon.width: Style.smallIconSize
        icon.height: Style.smallIconSize
        onClicked: root.sendReplyMessage()

        ZVToolTip {
            visible: sendReplyButton.hovered
            text: qsTr("Send reply to chat message")
        }

        Accessible.role: Accessible.PushButton
        Accessible.name: qsTr("Send reply to chat message")
        Accessible.onPressAction: sendReplyButton.clicked()
    }
}
