import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "../tray"

// One share of the sharing page: its picture, its text and the buttons its
// kind offers. The editing signals come from the share's editor page and go
// on unchanged to the page, which calls the share model.
GridLayout {
    id: root

    signal createNewLinkShare
    signal deleteShare
    signal toggleAllowEditing(bool enable)
    signal toggleAllowResharing(bool enable)
    signal togglePasswordProtect(bool enable)
    signal toggleExpirationDate(bool enable)
    signal toggleNoteToRecipient(bool enable)
    signal toggleHideDownload(bool enable)
    signal permissionModeChanged(int permissionMode)

    signal setLinkShareLabel(string label)
    signal setExpireDate(var milliseconds)
    signal setPassword(string password)
    signal setNote(string note)

    // Towards the open editor page.
    signal resetMenu
    signal resetPasswordField
    signal showPasswordSetError(string errorMessage)

    property int iconSize: 32
                                         ? Style.systemPalette.highlight : Style.zvBlue
    property FileDetails fileDetails: FileDetails {}
    property StackView rootStackView: StackView {}
    property bool backgroundsVisible: true
    property bool canCreateLinkShares: true

    // The editor page this row opened; empty again once the page is gone.
    property Item shareDetailsPage: null

    onResetMenu: if (shareDetailsPage) shareDetailsPage.resetMenu()
    onResetPasswordField: if (shareDetailsPage) shareDetailsPage.resetPasswordField()
    onShowPasswordSetError: if (shareDetailsPage) shareDetailsPage.showPasswordSetError(errorMessage)

    readonly property int shareType: model.shareType !== undefined ? model.shareType : -1
    readonly property string text: model.display !== undefined ? model.display : ""
    readonly property string iconUrl: model.iconUrl !== undefined ? model.iconUrl : ""
    readonly property string avatarUrl: model.avatarUrl !== undefined ? model.avatarUrl : ""
    readonly property string link: model.link !== undefined ? model.link : ""
    readonly property string shareId: model.shareId !== undefined ? model.shareId : ""

    readonly property bool isLinkShare: shareType === ShareModel.ShareTypeLink
    readonly property bool isPlaceholderLinkShare: shareType === ShareModel.ShareTypePlaceholderLink
    readonly property bool isSecureFileDropPlaceholderLinkShare: shareType === ShareModel.ShareTypeSecureFileDropPlaceholderLink
    readonly property bool isInternalLinkShare: shareType === ShareModel.ShareTypeInternalLink

    columns: 3
    rows: 1
    columnSpacing: Style.standardSpacing

    // Puts the link on the clipboard as plain text.
    TextEdit {
        id: clipboardHelper
        visible: false
        function copyText(text) {
            clipboardHelper.text = text;
            clipboardHelper.selectAll();
            clipboardHelper.copy();
            clipboardHelper.clear();
        }
    }

    Item {
        id: picture
        readonly property bool masked: GraphicsInfo.api !== GraphicsInfo.Software
        Layout.preferredWidth: root.iconSize
        Layout.preferredHeight: root.iconSize
        Layout.alignment: Qt.AlignVCenter

        Image {
            id: avatar
            objectName: "shareAvatar"
            anchors.fill: parent
            source: root.avatarUrl
            sourceSize.width: root.iconSize
            sourceSize.height: root.iconSize
            // Drawn through the round mask below where shader effects run;
            // the software renderer draws none, so it shows the picture.
            visible: !picture.masked && root.avatarUrl !== ""
            smooth: true
            mipmap: true
        }

        Rectangle {
            id: avatarMask
            anchors.fill: parent
            radius: width / 2
            visible: false
        }

        OpacityMask {
            anchors.fill: parent
            source: avatar
            maskSource: avatarMask
            visible: picture.masked && root.avatarUrl !== ""
        }

        Rectangle {
            objectName: "shareTypeIcon"
            anchors.fill: parent
            radius: width / 2
            color: Style.accentColor
            visible: root.avatarUrl === ""

            Image {
                anchors.centerIn: parent
                width: parent.width / 2
                height: parent.height / 2
                source: root.iconUrl !== "" ? root.iconUrl + "/" + Style.accentTextColor : ""
                sourceSize.width: width
                sourceSize.height: height
                fillMode: Image.PreserveAspectFit
            }
        }
    }

    EnforcedPlainTextLabel {
        objectName: "shareText"
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignVCenter
        text: root.text
        elide: Text.ElideRight
    }

    RowLayout {
        Layout.alignment: Qt.AlignRight | Qt.AlignVCenter
        spacing: Style.smallSpacing

        CustomButton {
            id: createLinkButton
            objectName: "createLinkButton"
            Layout.preferredWidth: Style.iconButtonWidth
            Layout.preferredHeight: Style.iconButtonWidth
            icon.source: "image://svgimage-custom-color/add.svg/" + palette.buttonText
            icon.width: Style.smallIconSize
            icon.height: Style.smallIconSize
            toolTipText: qsTr("Create a new share link")
            bgHoverOpacity: Style.hoverOpacity
            visible: (root.isPlaceholderLinkShare || root.isSecureFileDropPlaceholderLinkShare) && root.canCreateLinkShares
            enabled: visible
            onClicked: root.createNewLinkShare()
        }

        CustomButton {
            id: copyLinkButton
            objectName: "copyLinkButton"

            readonly property bool showingConfirmation: copyConfirmationTimer.running

            Layout.preferredWidth: showingConfirmation ? implicitWidth : Style.iconButtonWidth
            Layout.preferredHeight: Style.iconButtonWidth
            Behavior on Layout.preferredWidth {
                NumberAnimation { duration: Style.shortAnimationDuration }
            }
            text: showingConfirmation ? qsTr("Copied!") : ""
            contentsFont.bold: true
            textColor: Style.zvTextBrightColor
            icon.source: "image://svgimage-custom-color/copy.svg/"
                         + (showingConfirmation ? Style.zvTextBrightColor : palette.buttonText)
            icon.width: Style.smallIconSize
            icon.height: Style.smallIconSize
            toolTipText: qsTr("Copy share link location")
            bgNormalColor: showingConfirmation ? Style.readableFill(Style.positiveColor, Style.zvTextBrightColor) : palette.button
            bgHoverColor: bgNormalColor
            bgNormalOpacity: showingConfirmation ? 1 : 0
            bgHoverOpacity: showingConfirmation ? 1 : Style.hoverOpacity
            Behavior on bgNormalColor {
                ColorAnimation { duration: Style.shortAnimationDuration }
            }
            visible: root.isLinkShare || root.isInternalLinkShare
            enabled: visible
            onClicked: {
                clipboardHelper.copyText(root.link);
                // A click during the confirmation copies again without
                // prolonging it.
                if (!copyConfirmationTimer.running)
                    copyConfirmationTimer.start();
            }

            Timer {
                id: copyConfirmationTimer
                interval: Style.veryLongAnimationDuration
            }
        }

        CustomButton {
            id: moreButton
            objectName: "shareOptionsButton"
            Layout.preferredWidth: Style.iconButtonWidth
            Layout.preferredHeight: Style.iconButtonWidth
            icon.source: "image://svgimage-custom-color/more.svg/" + palette.buttonText
            icon.width: Style.smallIconSize
            icon.height: Style.smallIconSize
            toolTipText: qsTr("Share options")
            bgHoverOpacity: Style.hoverOpacity
            visible: !root.isPlaceholderLinkShare && !root.isSecureFileDropPlaceholderLinkShare && !root.isInternalLinkShare
            enabled: visible
            onClicked: root.openShareDetails()
        }
    }

    function openShareDetails() {
        const page = rootStackView.push(Qt.resolvedUrl("ShareDetailsPage.qml"), {
            shareModelData: model,
            fileDetails: root.fileDetails,
            canCreateLinkShares: root.canCreateLinkShares,
            backgroundsVisible: root.backgroundsVisible
        }, StackView.PushTransition);
        if (!page)
            return;
        page.closeShareDetails.connect(function() { rootStackView.pop(rootStackView.initialItem, StackView.PopTransition); });
        page.deleteShare.connect(function() { root.deleteShare(); page.closeShareDetails(); });
        page.createNewLinkShare.connect(function() { root.createNewLinkShare(); page.closeShareDetails(); });
        page.toggleAllowEditing.connect(root.toggleAllowEditing);
        page.toggleAllowResharing.connect(root.toggleAllowResharing);
        page.togglePasswordProtect.connect(root.togglePasswordProtect);
        page.toggleExpirationDate.connect(root.toggleExpirationDate);
        page.toggleNoteToRecipient.connect(root.toggleNoteToRecipient);
        page.toggleHideDownload.connect(root.toggleHideDownload);
        page.permissionModeChanged.connect(root.permissionModeChanged);
        page.setLinkShareLabel.connect(root.setLinkShareLabel);
        page.setExpireDate.connect(root.setExpireDate);
        page.setPassword.connect(root.setPassword);
        page.setNote.connect(root.setNote);
        root.shareDetailsPage = page;
    }
}
