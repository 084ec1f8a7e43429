import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0 as ZV
import "tray"

// The user-status form: online status, status message with emoji,
// predefined statuses, clear-after time, errors and the three buttons.
// Edits change only the model's copy until "Set status message"; a change
// of the online status is sent at once.
ColumnLayout {
    id: rootLayout

    property ZV.UserStatusSelectorModel userStatusSelectorModel

    // "Cancel": the page closes without sending.
    signal finished

    spacing: Style.standardSpacing * 2

    // The online-status button of a state is checked while the model has
    // that state; "Invisible" stands for offline too.
    function showsOnlineStatus(state) {
        const current = userStatusSelectorModel.onlineStatus;
        if (state === ZV.UserStatus.Invisible)
            return current === ZV.UserStatus.Invisible || current === ZV.UserStatus.Offline;
        return current === state;
    }

    // A click toggles a checkable button and so cuts its binding: the
    // button is bound to the model again, which alone decides what shows.
    function selectOnlineStatus(button, state) {
        userStatusSelectorModel.onlineStatus = state;
        button.checked = Qt.binding(function() { return rootLayout.showsOnlineStatus(state); });
    }

    ColumnLayout {
        id: statusButtonsLayout
        Layout.fillWidth: true
        spacing: Style.smallSpacing

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            text: qsTr("Online status")
        }

        GridLayout {
            id: topButtonsLayout
            Layout.fillWidth: true
            columns: 2
            rows: 2
            columnSpacing: statusButtonsLayout.spacing
            rowSpacing: statusButtonsLayout.spacing

            property int maxButtonHeight: 0
            function updateMaxButtonHeight(newHeight) {
                maxButtonHeight = Math.max(maxButtonHeight, newHeight);
            }

            UserStatusSelectorButton {
                id: onlineButton
                objectName: "onlineStatusButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                checked: rootLayout.showsOnlineStatus(ZV.UserStatus.Online)
                checkable: true
                icon.source: rootLayout.userStatusSelectorModel.onlineIcon
                icon.color: "transparent"
                text: qsTr("Online")
                onClicked: rootLayout.selectOnlineStatus(onlineButton, ZV.UserStatus.Online)
            }

            UserStatusSelectorButton {
                id: awayButton
                objectName: "awayStatusButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                checked: rootLayout.showsOnlineStatus(ZV.UserStatus.Away)
                checkable: true
                icon.source: rootLayout.userStatusSelectorModel.awayIcon
                icon.color: "transparent"
                text: qsTr("Away")
                onClicked: rootLayout.selectOnlineStatus(awayButton, ZV.UserStatus.Away)
            }

            UserStatusSelectorButton {
                id: dndButton
                objectName: "dndStatusButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.minimumHeight: topButtonsLayout.maxButtonHeight
                checked: rootLayout.showsOnlineStatus(ZV.UserStatus.DoNotDisturb)
                checkable: true
                icon.source: rootLayout.userStatusSelectorModel.dndIcon
                icon.color: "transparent"
                text: qsTr("Do not disturb")
                secondaryText: qsTr("Mute all notifications")
                onClicked: rootLayout.selectOnlineStatus(dndButton, ZV.UserStatus.DoNotDisturb)
                Component.onCompleted: topButtonsLayout.updateMaxButtonHeight(implicitHeight)
            }

            UserStatusSelectorButton {
                id: invisibleButton
                objectName: "invisibleStatusButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.minimumHeight: topButtonsLayout.maxButtonHeight
                checked: rootLayout.showsOnlineStatus(ZV.UserStatus.Invisible)
                checkable: true
                icon.source: rootLayout.userStatusSelectorModel.invisibleIcon
                icon.color: "transparent"
                text: qsTr("Invisible")
                secondaryText: qsTr("Appear offline")
                onClicked: rootLayout.selectOnlineStatus(invisibleButton, ZV.UserStatus.Invisible)
                Component.onCompleted: topButtonsLayout.updateMaxButtonHeight(implicitHeight)
            }
        }
    }

    ColumnLayout {
        id: userStatusMessageLayout
        Layout.fillWidth: true
        Layout.fillHeight: true
        spacing: Style.smallSpacing

        EnforcedPlainTextLabel {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            font.bold: true
            text: qsTr("Status message")
        }

        RowLayout {
            id: statusFieldLayout
            Layout.fillWidth: true
            spacing: 0

            UserStatusSelectorButton {
                id: fieldButton
                objectName: "emojiButton"
                Layout.preferredWidth: userStatusMessageTextField.height
                Layout.preferredHeight: userStatusMessageTextField.height
                primary: true
                padding: 0
                z: hovered ? 2 : 0
                text: rootLayout.userStatusSelectorModel.userStatusEmoji
                onClicked: emojiDialog.open()

                // Not bold: the colour emoji font has no bold face.
                contentItem: EnforcedPlainTextLabel {
                    text: fieldButton.text
                    // The colour emoji font first: the default face draws
                    // some emoji (the faces) in outline.
                    font.family: "Noto Color Emoji"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }

                // Rounded only on the left: a patch squares the right-hand
                // corners and carries the border along the top, the right
                // and the bottom. The patch is as narrow as the corner and
                // has no border of its own inside the button, so no line
                // shows in the middle.
                background: Rectangle {
                    id: fieldButtonBackground
                    radius: Style.slightlyRoundedButtonRadius
                    color: palette.button
                    border.color: fieldButton.showBorder ? fieldButton.accentColor : palette.dark
                    border.width: Style.normalBorderWidth

                    Rectangle {
                        objectName: "emojiButtonCornerPatch"
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        width: Math.ceil(parent.radius) + parent.border.width
                        color: parent.color

                        Rectangle {
                            anchors { left: parent.left; right: parent.right; top: parent.top }
                            height: fieldButtonBackground.border.width
                            color: fieldButtonBackground.border.color
                        }
                        Rectangle {
                            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                            height: fieldButtonBackground.border.width
                            color: fieldButtonBackground.border.color
                        }
                        Rectangle {
                            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
                            width: fieldButtonBackground.border.width
                            color: fieldButtonBackground.border.color
                        }
                    }
                }
            }

            Popup {
                id: emojiDialog
                objectName: "emojiPopup"
                padding: 0
                margins: 0
                clip: true
                parent: Overlay.overlay
                anchors.centerIn: parent

                background: Rectangle {
                    color: palette.toolTipBase
                    border.width: Style.normalBorderWidth
                    border.color: palette.dark
                    radius: Style.slightlyRoundedButtonRadius
                }

                EmojiPicker {
                    id: emojiPicker
                    objectName: "emojiPicker"
                    onChosen: {
                        rootLayout.userStatusSelectorModel.userStatusEmoji = emoji;
                        emojiDialog.close();
                    }
                }
            }

            TextField {
                id: userStatusMessageTextField
                objectName: "userStatusMessageField"
                Layout.fillWidth: true
                placeholderText: qsTr("What is your status?")
                placeholderTextColor: palette.midlight
                text: rootLayout.userStatusSelectorModel.userStatusMessage
                selectByMouse: true
                verticalAlignment: TextInput.AlignVCenter
                // Every key goes to the model, so what is typed is the
                // user's change at once and a background refresh of the
                // status cannot write over it.
                onTextEdited: rootLayout.userStatusSelectorModel.userStatusMessage = text
                onEditingFinished: rootLayout.userStatusSelectorModel.userStatusMessage = text

                background: Rectangle {
                    id: messageFieldBackground
                    radius: Style.slightlyRoundedButtonRadius
                    color: palette.base
                    border.color: userStatusMessageTextField.activeFocus ? fieldButton.accentColor : palette.dark
                    border.width: Style.normalBorderWidth

                    // Squares the left-hand corners next to the emoji button,
                    // as narrow as the corner: the border runs along its top,
                    // left and bottom only, never across the field.
                    Rectangle {
                        objectName: "messageFieldCornerPatch"
                        anchors.left: parent.left
                        anchors.top: parent.top
                        anchors.bottom: parent.bottom
                        width: Math.ceil(parent.radius) + parent.border.width
                        color: parent.color

                        Rectangle {
                            anchors { left: parent.left; right: parent.right; top: parent.top }
                            height: messageFieldBackground.border.width
                            color: messageFieldBackground.border.color
                        }
                        Rectangle {
                            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
                            height: messageFieldBackground.border.width
                            color: messageFieldBackground.border.color
                        }
                        Rectangle {
                            anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
                            width: messageFieldBackground.border.width
                            color: messageFieldBackground.border.color
                        }
                    }
                }
            }
        }

        ScrollView {
            id: predefinedStatusesScrollView
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                objectName: "predefinedStatuses"
                width: predefinedStatusesScrollView.availableWidth
                model: rootLayout.userStatusSelectorModel.predefinedStatuses

                delegate: PredefinedStatusButton {
                    objectName: "predefinedStatus" + index
                    width: ListView.view.width
                    leftPadding: 0
                    emojiWidth: fieldButton.width
                    internalSpacing: userStatusMessageTextField.leftPadding
                    emoji: modelData.icon
                    statusText: modelData.message
                    clearAtText: rootLayout.userStatusSelectorModel.clearAtReadable(modelData)
                    onClicked: rootLayout.userStatusSelectorModel.setPredefinedStatus(modelData)
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: Style.smallSpacing

            EnforcedPlainTextLabel {
                Layout.fillWidth: true
                text: qsTr("Clear status message after")
                wrapMode: Text.Wrap
            }

            BasicComboBox {
                id: clearComboBox
                objectName: "clearAfterBox"
                Layout.minimumWidth: implicitWidth
                model: rootLayout.userStatusSelectorModel.clearStageTypes
                textRole: "display"
                valueRole: "clearStageType"
                displayText: rootLayout.userStatusSelectorModel.clearAtDisplayString
                onActivated: rootLayout.userStatusSelectorModel.setClearAt(valueAt(index))
            }
        }

        ErrorBox {
            objectName: "userStatusErrorBox"
            Layout.fillWidth: true
            visible: rootLayout.userStatusSelectorModel.errorMessage !== ""
            showCloseButton: false
            text: "Error: " + rootLayout.userStatusSelectorModel.errorMessage
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: Style.smallSpacing

        UserStatusSelectorButton {
            objectName: "cancelButton"
            Layout.fillHeight: true
            Layout.minimumWidth: implicitWidth
            primary: true
            text: qsTr("Cancel")
            onClicked: rootLayout.finished()
        }

        UserStatusSelectorButton {
            objectName: "clearStatusMessageButton"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            primary: true
            text: qsTr("Clear status message")
            onClicked: rootLayout.userStatusSelectorModel.clearUserStatus()
        }

        UserStatusSelectorButton {
            objectName: "setStatusMessageButton"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            primary: true
            colored: true
            text: qsTr("Set status message")
            onClicked: rootLayout.userStatusSelectorModel.setUserStatus()
        }
    }
}
