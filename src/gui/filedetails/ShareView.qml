import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "../tray"
import "../"

// The sharing tab of the file-details page: the recipient search, the
// item's shares and the server's errors. Nothing changes here before the
// server has answered; the list waits under a busy layer meanwhile.
ColumnLayout {
    id: root

    property string localPath: ""
    property var accountState: null
    property FileDetails fileDetails: FileDetails {}
    property int horizontalPadding: 0
    property int iconSize: 32
    property bool backgroundsVisible: true
    property StackView rootStackView: StackView {}

    readonly property bool sharingPossible: shareModel && shareModel.canShare && shareModel.sharingEnabled
    readonly property bool userGroupSharingPossible: sharingPossible && shareModel.userGroupSharingEnabled
    readonly property bool publicLinkSharingPossible: sharingPossible && shareModel.publicLinkSharesEnabled

    property bool waitingForSharesToChange: true // Also until the first listing
    property bool stopWaitingForSharesToChangeOnPasswordError: false
    readonly property bool loading: sharingPossible && (!shareModel
                                                        || shareModel.fetchOngoing
                                                        || !shareModel.hasInitialShareFetchCompleted
                                                        || waitingForSharesToChange)

    readonly property ShareModel shareModel: ShareModel {
        accountState: root.accountState
        localPath: root.localPath

        onSharesChanged: root.waitingForSharesToChange = false
        onServerError: {
            if (errorBox.text === "") {
                errorBox.text = message;
            } else {
                errorBox.text += "\n\n" + message;
            }
            errorBox.visible = true;
            root.waitingForSharesToChange = false;
        }
        onPasswordSetError: {
            if (root.stopWaitingForSharesToChangeOnPasswordError) {
                root.waitingForSharesToChange = false;
                root.stopWaitingForSharesToChangeOnPasswordError = false;
            }
        }
        onRequestPasswordForLinkShare: shareRequiresPasswordDialog.open()
        onRequestPasswordForEmailSharee: {
            shareRequiresPasswordDialog.sharee = sharee;
            shareRequiresPasswordDialog.open();
        }
    }

    spacing: Style.standardSpacing

    Dialog {
        id: shareRequiresPasswordDialog
        objectName: "sharePasswordDialog"

        property var sharee

        function discardDialog() {
            sharee = undefined;
            root.waitingForSharesToChange = false;
            close();
        }

        anchors.centerIn: parent
        width: parent.width * 0.8
        title: qsTr("Password required for new share")
        standardButtons: Dialog.Ok | Dialog.Cancel
        modal: true
        closePolicy: Popup.NoAutoClose

        // The password goes out as typed; the field is masked unless the
        // user asks to see it.
        onAccepted: {
            if (sharee) {
                root.shareModel.createNewUserGroupShareWithPasswordFromQml(sharee, dialogPasswordField.text);
                sharee = undefined;
            } else {
                root.shareModel.createNewLinkShareWithPassword(dialogPasswordField.text);
            }
            root.stopWaitingForSharesToChangeOnPasswordError = true;
            dialogPasswordField.text = "";
        }
        onDiscarded: discardDialog()
        onRejected: discardDialog()

        ColumnLayout {
            anchors.fill: parent
            spacing: Style.smallSpacing

            ZVInputTextField {
                id: dialogPasswordField
                objectName: "sharePasswordDialogField"
                Layout.fillWidth: true
                placeholderText: qsTr("Share password")
                echoMode: dialogShowPassword.checked ? TextInput.Normal : TextInput.Password
                onAccepted: shareRequiresPasswordDialog.accept()
            }

            ZVCheckBox {
                id: dialogShowPassword
                objectName: "sharePasswordDialogShowPassword"
                text: qsTr("Show password")
            }
        }
    }

    ErrorBox {
        id: errorBox
        objectName: "shareErrorBox"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        showCloseButton: true
        visible: false
        onCloseButtonClicked: {
            text = "";
            visible = false;
        }
    }

    ShareeSearchField {
        id: shareeSearchField
        objectName: "shareeSearchField"
        Layout.fillWidth: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: root.userGroupSharingPossible
        enabled: visible && !root.loading
        accountState: root.accountState
        shareItemIsFolder: root.fileDetails && root.fileDetails.isFolder
        shareeBlocklist: root.shareModel.sharees
        onShareeSelected: {
            root.waitingForSharesToChange = true;
            root.shareModel.createNewUserGroupShareFromQml(sharee);
        }
    }

    Loader {
        id: sharesViewLoader
        Layout.fillWidth: true
        Layout.fillHeight: true
        active: root.sharingPossible
        sourceComponent: Item {
            ScrollView {
                id: scrollView
                anchors.fill: parent
                contentWidth: availableWidth
                ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                enabled: !root.loading

                ListView {
                    id: shareLinksListView
                    objectName: "shareListView"
                    enabled: !root.loading
                    clip: true

                    model: SortedShareModel {
                        sourceModel: root.shareModel
                    }

                    delegate: ShareDelegate {
                        id: shareDelegate
                        objectName: "shareDelegate_" + shareType

                        Connections {
                            target: root.shareModel
                            function onServerError() { shareDelegate.resetMenu(); }
                            function onPasswordSetError(shareId, errorCode, errorMessage) {
                                if (shareId !== shareDelegate.shareId)
                                    return;
                                shareDelegate.resetPasswordField();
                                shareDelegate.showPasswordSetError(errorMessage);
                            }
                        }

                        width: shareLinksListView.width - 2 * root.horizontalPadding
                        x: root.horizontalPadding

                        iconSize: root.iconSize
                        fileDetails: root.fileDetails
                        rootStackView: root.rootStackView
                        backgroundsVisible: root.backgroundsVisible
                        canCreateLinkShares: root.publicLinkSharingPossible

                        onCreateNewLinkShare: {
                            root.waitingForSharesToChange = true;
                            root.shareModel.createNewLinkShare();
                        }
                        onDeleteShare: {
                            root.waitingForSharesToChange = true;
                            root.shareModel.deleteShareFromQml(model.share);
                        }
                        onToggleAllowEditing: root.shareModel.toggleShareAllowEditingFromQml(model.share, enable)
                        onToggleAllowResharing: root.shareModel.toggleShareAllowResharingFromQml(model.share, enable)
                        onToggleHideDownload: root.shareModel.toggleHideDownloadFromQml(model.share, enable)
                        onTogglePasswordProtect: root.shareModel.toggleSharePasswordProtectFromQml(model.share, enable)
                        onToggleExpirationDate: root.shareModel.toggleShareExpirationDateFromQml(model.share, enable)
                        onToggleNoteToRecipient: root.shareModel.toggleShareNoteToRecipientFromQml(model.share, enable)
                        onPermissionModeChanged: root.shareModel.changePermissionModeFromQml(model.share, permissionMode)
                        onSetLinkShareLabel: root.shareModel.setLinkShareLabelFromQml(model.share, label)
                        onSetExpireDate: root.shareModel.setShareExpireDateFromQml(model.share, milliseconds)
                        onSetPassword: root.shareModel.setSharePasswordFromQml(model.share, password)
                        onSetNote: root.shareModel.setShareNoteFromQml(model.share, note)
                    }
                }
            }

            Rectangle {
                objectName: "shareListBusyLayer"
                anchors.fill: parent
                color: palette.window
                opacity: 0.5
                visible: root.loading

                ZVBusyIndicator {
                    anchors.centerIn: parent
                    color: palette.dark
                    running: parent.visible
                }
            }
        }
    }

    ColumnLayout {
        objectName: "sharingDisabledTexts"
        Layout.fillWidth: true
        Layout.fillHeight: true
        Layout.leftMargin: root.horizontalPadding
        Layout.rightMargin: root.horizontalPadding
        visible: !root.sharingPossible

        Item { Layout.fillHeight: true }

        EnforcedPlainTextLabel {
            objectName: "sharingDisabledTitle"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: palette.midlight
            text: qsTr("Sharing is disabled")
        }

        EnforcedPlainTextLabel {
            objectName: "sharingDisabledReasonCannotShare"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: palette.midlight
            text: qsTr("This item cannot be shared.")
            visible: root.shareModel && !root.shareModel.canShare
        }

        EnforcedPlainTextLabel {
            objectName: "sharingDisabledReasonSharingOff"
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: palette.midlight
            text: qsTr("Sharing is disabled.")
            visible: root.shareModel && !root.shareModel.sharingEnabled
        }

        Item { Layout.fillHeight: true }
    }
}
