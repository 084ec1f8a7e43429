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
    property bool isParloReplyOptionVisible: model.messageSent !== ""
    // From sending a reply until the model reports its outcome: the field
    // hides meanwhile and comes back, text kept, when the server refused.
    property bool isParloReplySending: false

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
                onSendReply: {
                    if (!UserModel.currentUser)
                        return;
                    root.isParloReplySending = true;
                    UserModel.currentUser.sendReplyMessage(model.activityIndex, model.conversationToken, reply, model.messageId);
                }
            }
        }

        // The model answers every reply, sent or refused, by setting the
        // row's sent text; a refusal leaves it empty, which changes no
        // value, so the row listens to the change report itself.
        Connections {
            target: root.isParloReplySending && root.ListView.view ? root.ListView.view.model : null
            function onDataChanged(topLeft, bottomRight) {
                if (topLeft.row <= index && index <= bottomRight.row)
                    root.isParloReplySending = false;
            }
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
                root.isParloReplyOptionVisible = true;
                if (parloReplyTextFieldLoader.item)
                    parloReplyTextFieldLoader.item.forceActiveFocus();
            }
        }
    }
}
