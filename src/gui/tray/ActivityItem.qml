import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// One row of the activity list.
ItemDelegate {
    id: root

    property Flickable flickable
    property bool isFileActivityList: false
    property int iconSize: Style.trayListItemIconSize

    readonly property bool isChatActivity: model.objectType === "chat" || model.objectType === "room" || model.objectType === "call"
    readonly property bool isParloReplyPossible: model.conversationToken !== ""
    // The reply's state is the row's, kept by the model: a delegate shows
    // other rows as the list is filled again or sorted anew, and must not
    // take an open field or a reply on its way along to them.
    readonly property bool isParloReplyOptionVisible: model.messageSent !== "" || model.replyFieldOpen === true
    // From sending a reply until the model reports its outcome: the field
    // hides meanwhile and comes back, text kept, when the server refused.
    readonly property bool isParloReplySending: model.replySending === true

    padding: Style.standardSpacing

    Accessible.role: Accessible.ListItem
    Accessible.name: (model.path !== "" && model.displayPath !== "") ? qsTr("Open %1 locally").arg(model.displayPath) : model.message
    Accessible.onPressAction: root.clicked()

    // The tool tips of a row are made only while shown: a row is made
    // often (many a second while a sync fills the list), a tool tip is
    // costly to make and seldom shown.
    Loader {
        active: root.hovered && !activityContent.childHovered && model.displayLocation !== ""
        sourceComponent: ZVToolTip {
            parent: root
            visible: true
            text: qsTr("In %1").arg(model.displayLocation)
        }
    }

    contentItem: ColumnLayout {
        id: contentLayout
        spacing: Style.smallSpacing

        ActivityItemContent {
            id: activityContent
            Layout.fillWidth: true
            Layout.minimumHeight: Style.minActivityHeight
            iconSize: root.iconSize
            activityData: model
            showDismissButton: model.isDismissable
            onDismissButtonClicked: activityModel.slotTriggerDismiss(model.activityIndex)
        }

        Loader {
            id: parloReplyTextFieldLoader
            objectName: "parloReplyTextFieldLoader"
            active: root.isChatActivity && root.isParloReplyPossible && model.messageSent === ""
            visible: active && root.isParloReplyOptionVisible && !root.isParloReplySending
            Layout.leftMargin: root.iconSize + Style.trayHorizontalMargin
            Layout.preferredWidth: Style.parloReplyTextFieldPreferredWidth
            Layout.preferredHeight: Style.parloReplyTextFieldPreferredHeight

            sourceComponent: ParloReplyTextField {
                objectName: "parloReplyTextField"
                // What is typed is the row's too, and shows with it.
                text: model.replyDraft !== undefined ? model.replyDraft : ""
                onTextEdited: model.replyDraft = text
                onSendReply: {
                    if (!UserModel.currentUser)
                        return;
                    UserModel.currentUser.sendReplyMessage(model.activityIndex, model.conversationToken, reply, model.messageId);
                }
            }
        }

        // Why the server did not take the last reply; the field is back
        // above it with the text.
        EnforcedPlainTextLabel {
            objectName: "parloReplyRefusal"
            Layout.leftMargin: root.iconSize + Style.trayHorizontalMargin
            Layout.fillWidth: true
            text: model.replyRefusal !== undefined ? model.replyRefusal : ""
            visible: parloReplyTextFieldLoader.visible && text !== ""
            wrapMode: Text.Wrap
            font.pixelSize: Style.subLinePixelSize
            color: palette.windowText
        }

        ActivityItemActions {
            id: activityActions
            objectName: "activityActions"
            Layout.fillWidth: true
            Layout.leftMargin: root.iconSize + Style.trayHorizontalMargin
            Layout.preferredHeight: Style.standardPrimaryButtonHeight
            visible: !root.isFileActivityList && model.linksForActionButtons.length > 0 && !root.isParloReplyOptionVisible
            linksForActionButtons: model.linksForActionButtons
            onTriggerAction: activityModel.slotTriggerAction(model.activityIndex, actionIndex)
            // The field opens ready to type in.
            onShowReplyField: {
                model.replyFieldOpen = true;
                if (parloReplyTextFieldLoader.item)
                    parloReplyTextFieldLoader.item.forceActiveFocus();
            }
        }
    }
}
