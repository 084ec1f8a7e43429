import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// One account in the account menu.
AbstractButton {
    id: userLine

    signal showUserStatusSelector(int id)
    // The account menu is the window's: the row only asks. Removing an
    // account removes its row too, so the window does both steps.
    signal closeAccountMenu
    signal removeAccount(int id)

    property variant dialog
    property variant comp

    Accessible.role: Accessible.MenuItem
    Accessible.name: qsTr("Switch to account") + " " + model.name

    height: Style.trayWindowHeaderHeight
    hoverEnabled: true

    background: Rectangle {
        anchors.fill: parent
        anchors.margins: 1
        color: (userLine.hovered || userLine.visualFocus) && !(userMoreButton.hovered || userMoreButton.visualFocus)
               ? palette.highlight : "transparent"
    }

    contentItem: RowLayout {
        id: userLineLayout
        spacing: Style.userStatusSpacing

        Image {
            id: accountAvatar
            Layout.leftMargin: 7
            verticalAlignment: Qt.AlignCenter
            cache: false
            source: model.avatar !== "" ? model.avatar
                                        : Theme.darkMode ? "image://avatars/fallbackWhite" : "image://avatars/fallbackBlack"
            Layout.preferredHeight: Style.accountAvatarSize
            Layout.preferredWidth: Style.accountAvatarSize

            Rectangle {
                id: accountStatusIndicatorBackground
                visible: model.isConnected && model.serverHasUserStatus
                width: accountStatusIndicator.sourceSize.width + 2
                height: width
                anchors.bottom: accountAvatar.bottom
                anchors.right: accountAvatar.right
                color: userLine.hovered || userLine.visualFocus ? "#f6f6f6" : "white"
                radius: width * Style.trayFolderStatusIndicatorRadiusFactor
            }

            Image {
                id: accountStatusIndicator
                visible: model.isConnected && model.serverHasUserStatus
                source: model.statusIcon
                cache: false
                x: accountStatusIndicatorBackground.x + 1
                y: accountStatusIndicatorBackground.y + 1
                sourceSize.width: Style.accountAvatarStateIndicatorSize
                sourceSize.height: Style.accountAvatarStateIndicatorSize

                Accessible.role: Accessible.Indicator
                Accessible.name: model.desktopNotificationsAllowed ? qsTr("Current account status is online")
                                                                   : qsTr("Current account status is do not disturb")
            }
        }

        ColumnLayout {
            id: accountLabels
            spacing: 0
            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
            Layout.fillWidth: true

            EnforcedPlainTextLabel {
                id: accountUser
                Layout.fillWidth: true
                text: model.name
                elide: Text.ElideRight
                font.pixelSize: Style.topLinePixelSize
                font.bold: true
            }

            RowLayout {
                id: userStatusLine
                visible: model.isConnected && model.serverHasUserStatus
                         && (model.statusEmoji !== "" || model.statusMessage !== "")

                EnforcedPlainTextLabel {
                    id: emoji
                    visible: model.statusEmoji !== ""
                    text: model.statusEmoji
                    topPadding: -Style.accountLabelsSpacing
                }
                EnforcedPlainTextLabel {
                    id: message
                    Layout.fillWidth: true
                    visible: model.statusMessage !== ""
                    text: model.statusMessage
                    elide: Text.ElideRight
                    font.pixelSize: Style.subLinePixelSize
                }
            }

            EnforcedPlainTextLabel {
                id: accountServer
                Layout.fillWidth: true
                text: model.server
                elide: Text.ElideRight
                font.pixelSize: Style.subLinePixelSize
            }
        }

        Button {
            id: userMoreButton
            objectName: "userMoreButton"
            Layout.preferredWidth: Style.headerButtonIconSize
            Layout.fillHeight: true
            flat: true
            icon.source: "qrc:///client/theme/more.svg"
            icon.color: palette.buttonText
            Accessible.role: Accessible.ButtonMenu
            Accessible.name: qsTr("Account actions")
            onClicked: userMoreButtonMenu.visible ? userMoreButtonMenu.close() : userMoreButtonMenu.popup()

            AutoSizingMenu {
                id: userMoreButtonMenu
                objectName: "userMoreButtonMenu"
                closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

                MenuItem {
                    objectName: "setStatusEntry"
                    visible: model.isConnected && model.serverHasUserStatus
                    height: visible ? implicitHeight : 0
                    text: qsTr("Set status")
                    onClicked: showUserStatusSelector(index)
                }

                MenuItem {
                    objectName: "logInOutEntry"
                    text: model.isConnected ? qsTr("Log out") : qsTr("Log in")
                    onClicked: {
                        model.isConnected ? UserModel.logout(index) : UserModel.login(index);
                        userLine.closeAccountMenu();
                    }
                }

                MenuItem {
                    objectName: "removeAccountEntry"
                    text: qsTr("Remove account")
                    onClicked: userLine.removeAccount(index)
                }
            }
        }
    }
}
