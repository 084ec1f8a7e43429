import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "../tray"
import "../"

// The editor of one share. It keeps no setting of its own: every control
// shows the share model's value, a change only raises a signal, and the
// control waits, disabled under a busy indicator, until the model answers.
Page {
    id: root

    signal closeShareDetails
    signal deleteShare
    signal createNewLinkShare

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

    property var shareModelData: ({})
    property FileDetails fileDetails: FileDetails {}
    property bool canCreateLinkShares: true
    property bool backgroundsVisible: true

    readonly property string passwordPlaceholder: "\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF"
    readonly property int dayMs: 86400000

    function modelString(value) { return value !== undefined && value !== null ? String(value) : ""; }

    readonly property var share: (shareModelData || {}).share
    readonly property string link: modelString((shareModelData || {}).link)
    readonly property string note: modelString((shareModelData || {}).note)
    readonly property string password: modelString((shareModelData || {}).password)
    readonly property string linkShareLabel: modelString((shareModelData || {}).linkShareLabel)
    readonly property bool editingAllowed: (shareModelData || {}).editingAllowed === true
    readonly property bool hideDownload: (shareModelData || {}).hideDownload === true
    readonly property bool noteEnabled: (shareModelData || {}).noteEnabled === true
    readonly property bool expireDateEnabled: (shareModelData || {}).expireDateEnabled === true
    readonly property bool expireDateEnforced: (shareModelData || {}).expireDateEnforced === true
    readonly property bool passwordProtectEnabled: (shareModelData || {}).passwordProtectEnabled === true
    readonly property bool passwordEnforced: (shareModelData || {}).passwordEnforced === true
    readonly property bool isSharePermissionChangeInProgress: (shareModelData || {}).isSharePermissionChangeInProgress === true
    readonly property bool isHideDownloadInProgress: (shareModelData || {}).isHideDownloadInProgress === true
    readonly property int currentPermissionMode: (shareModelData || {}).currentPermissionMode !== undefined ? (shareModelData || {}).currentPermissionMode : -1

    readonly property bool isLinkShare: (shareModelData || {}).shareType === ShareModel.ShareTypeLink
    readonly property bool isFolderItem: (shareModelData || {}).sharedItemType === ShareModel.SharedItemTypeFolder
    readonly property bool isEncryptedItem: (shareModelData || {}).sharedItemType === ShareModel.SharedItemTypeEncryptedFile
                                            || (shareModelData || {}).sharedItemType === ShareModel.SharedItemTypeEncryptedFolder
                                            || (shareModelData || {}).sharedItemType === ShareModel.SharedItemTypeEncryptedTopLevelFolder

    property bool waitingForLinkShareLabelChange: false
    property bool waitingForPasswordProtectEnabledChange: false
    property bool waitingForPasswordChange: false
    property bool waitingForExpireDateEnabledChange: false
    property bool waitingForExpireDateChange: false
    property bool waitingForNoteEnabledChange: false
    property bool waitingForNoteChange: false

    // Expiry as a day number: whole days since 1970-01-01, counted in UTC.
    readonly property int minimumExpireDay: {
        const today = new Date();
        return Math.floor(Date.UTC(today.getFullYear(), today.getMonth(), today.getDate() + 1) / dayMs);
    }
    readonly property int maximumExpireDay: expireDateEnforced && (shareModelData || {}).enforcedMaximumExpireDate !== undefined
                                            ? Math.floor(Number((shareModelData || {}).enforcedMaximumExpireDate) / dayMs)
                                            : 2147483647

    function clampDay(day) {
        return Math.max(minimumExpireDay, Math.min(maximumExpireDay, day));
    }

    function modelExpireDay() {
        const ms = Number((shareModelData || {}).expireDate);
        return clampDay(isNaN(ms) ? minimumExpireDay : Math.floor(ms / dayMs));
    }

    // The calendar date of a day number in the locale's short date format.
    function dayToText(day) {
        const utc = new Date(day * dayMs);
        const local = new Date(utc.getUTCFullYear(), utc.getUTCMonth(), utc.getUTCDate());
        local.setFullYear(utc.getUTCFullYear());
        return local.toLocaleDateString(Qt.locale(), Locale.ShortFormat);
    }

    // Midnight UTC, in milliseconds, of the date typed in the locale's short
    // date format; NaN when the text is no date.
    function parseTypedDate(text) {
        const locale = Qt.locale();
        const trimmed = text.trim();
        if (trimmed === "")
            return NaN;
        const delimiterMatch = trimmed.match(/[^0-9]/);
        if (delimiterMatch) {
            const delimiter = delimiterMatch[0];
            const formatPieces = locale.dateFormat(Locale.ShortFormat).split(delimiter);
            const position = function(letter) {
                for (let i = 0; i < formatPieces.length; ++i) {
                    if (formatPieces[i].toLowerCase().indexOf(letter) !== -1)
                        return i;
                }
                return -1;
            };
            const dayPos = position("d");
            const monthPos = position("m");
            const yearPos = position("y");
            const pieces = trimmed.split(delimiter);
            const currentYear = String(new Date().getFullYear());
            if (dayPos !== -1 && monthPos !== -1 && yearPos !== -1 && pieces.length <= 3) {
                // Fewer pieces than the format has: no year, no date.
                if (pieces.length < 3)
                    return NaN;
                const yearPiece = pieces[yearPos];
                if (yearPiece.length < currentYear.length) {
                    const numeric = /^[0-9]+$/;
                    if (!numeric.test(yearPiece) || !numeric.test(pieces[monthPos]) || !numeric.test(pieces[dayPos]))
                        return NaN;
                    const year = Number(currentYear.substring(0, currentYear.length - yearPiece.length) + yearPiece);
                    const month = Number(pieces[monthPos]) - 1;
                    const day = Number(pieces[dayPos]);
                    const ms = Date.UTC(year, month, day);
                    const check = new Date(ms);
                    if (check.getUTCFullYear() !== year || check.getUTCMonth() !== month || check.getUTCDate() !== day)
                        return NaN;
                    return ms;
                }
            }
        }
        const parsed = Date.fromLocaleDateString(locale, trimmed, Locale.ShortFormat);
        if (!parsed || isNaN(parsed.getTime()))
            return NaN;
        return Date.UTC(parsed.getFullYear(), parsed.getMonth(), parsed.getDate());
    }

    function typedDay(text) {
        const ms = parseTypedDate(text);
        return isNaN(ms) ? NaN : Math.floor(ms / dayMs);
    }

    function resetNoteField() {
        noteTextEdit.text = root.note;
        waitingForNoteChange = false;
    }
    function resetLinkShareLabelField() {
        linkShareLabelTextField.text = root.linkShareLabel;
        waitingForLinkShareLabelChange = false;
    }
    function resetPasswordField() {
        passwordTextField.text = root.password !== "" ? root.password : root.passwordPlaceholder;
        waitingForPasswordChange = false;
    }
    function resetExpireDateField() {
        expireDateField.day = modelExpireDay();
        expireDateField.text = dayToText(expireDateField.day);
        waitingForExpireDateChange = false;
    }
    function resetNoteEnabledField() {
        noteEnabledCheckBox.checked = root.noteEnabled;
        waitingForNoteEnabledChange = false;
    }
    function resetExpireDateEnabledField() {
        expireDateEnabledCheckBox.checked = root.expireDateEnabled;
        waitingForExpireDateEnabledChange = false;
    }
    function resetPasswordProtectEnabledField() {
        passwordProtectEnabledCheckBox.checked = root.passwordProtectEnabled;
        waitingForPasswordProtectEnabledChange = false;
    }
    function resetMenu() {
        resetNoteField();
        resetPasswordField();
        resetLinkShareLabelField();
        resetExpireDateField();
        resetNoteEnabledField();
        resetExpireDateEnabledField();
        resetPasswordProtectEnabledField();
    }
    function showPasswordSetError(message) {
        passwordErrorBox.text = message !== "" ? message : qsTr("An error occurred setting the share password.");
    }

    // Each answer of the model resets the control concerned, also when the
    // value stayed the same (the server may keep a date): these bindings
    // make a new object whenever the model reports the role, so their change
    // handlers run on every report.
    readonly property var noteReport: ({ value: (shareModelData || {}).note })
    readonly property var passwordReport: ({ value: (shareModelData || {}).password })
    readonly property var linkShareLabelReport: ({ value: (shareModelData || {}).linkShareLabel })
    readonly property var expireDateReport: ({ value: (shareModelData || {}).expireDate })
    readonly property var noteEnabledReport: ({ value: (shareModelData || {}).noteEnabled })
    readonly property var expireDateEnabledReport: ({ value: (shareModelData || {}).expireDateEnabled })
    readonly property var passwordProtectEnabledReport: ({ value: (shareModelData || {}).passwordProtectEnabled })
    readonly property var shareReport: ({ value: (shareModelData || {}).share })

    onNoteReportChanged: resetNoteField()
    onPasswordReportChanged: resetPasswordField()
    onLinkShareLabelReportChanged: resetLinkShareLabelField()
    onExpireDateReportChanged: resetExpireDateField()
    onNoteEnabledReportChanged: resetNoteEnabledField()
    onExpireDateEnabledReportChanged: resetExpireDateEnabledField()
    onPasswordProtectEnabledReportChanged: resetPasswordProtectEnabledField()
    onShareReportChanged: resetMenu()

    Component.onCompleted: resetMenu()

    topPadding: Style.standardSpacing * 2
    bottomPadding: Style.standardSpacing * 2
    leftPadding: Style.standardSpacing * 2
    rightPadding: Style.standardSpacing * 2

    background: Rectangle {
        color: palette.window
        visible: root.backgroundsVisible
    }

    header: Item {
        implicitHeight: headerGrid.implicitHeight + Style.standardSpacing

        GridLayout {
            id: headerGrid
            anchors.fill: parent
            anchors.leftMargin: Style.standardSpacing * 2
            anchors.rightMargin: Style.standardSpacing
            anchors.topMargin: Style.standardSpacing
            columns: 3
            rows: 2
            columnSpacing: Style.standardSpacing

        Image {
            Layout.rowSpan: 2
            Layout.preferredWidth: Style.trayListItemIconSize
            Layout.preferredHeight: Style.trayListItemIconSize
            Layout.topMargin: Style.standardSpacing
            source: root.fileDetails ? root.fileDetails.iconUrl : ""
            sourceSize.width: Style.trayListItemIconSize
            sourceSize.height: Style.trayListItemIconSize
            fillMode: Image.PreserveAspectFit
        }

        EnforcedPlainTextLabel {
            objectName: "shareDetailsTitle"
            Layout.fillWidth: true
            Layout.topMargin: Style.standardSpacing
            font.bold: true
            text: qsTr("Edit share")
            elide: Text.ElideRight
        }

        CustomButton {
            objectName: "shareDetailsDismissButton"
            Layout.preferredWidth: Style.iconButtonWidth
            Layout.preferredHeight: Style.iconButtonWidth
            Layout.rowSpan: 2
            icon.source: "image://svgimage-custom-color/clear.svg/" + palette.buttonText
            icon.width: Style.smallIconSize
            icon.height: Style.smallIconSize
            toolTipText: qsTr("Dismiss")
            bgHoverOpacity: Style.hoverOpacity
            onClicked: root.closeShareDetails()
        }

        EnforcedPlainTextLabel {
            objectName: "shareDetailsItemName"
            Layout.fillWidth: true
            text: root.fileDetails ? root.fileDetails.name : ""
            color: palette.midlight
            wrapMode: Text.Wrap
        }
    }
    }

    ScrollView {
        id: scrollView
        anchors.fill: parent
        contentWidth: availableWidth
        clip: true
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        ColumnLayout {
            id: controlsColumn
            width: scrollView.availableWidth
            spacing: Style.smallSpacing

            RowLayout {
                Layout.fillWidth: true
                visible: root.isLinkShare
                spacing: Style.standardSpacing

                Image {
                    objectName: "linkShareLabelIcon"
                    Layout.preferredWidth: Style.smallIconSize
                    Layout.preferredHeight: Style.smallIconSize
                    // In the colour of the field's hint it goes with.
                    source: "image://svgimage-custom-color/edit.svg/" + Style.zvSecondaryTextColor
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                }

                ZVInputTextField {
                    id: linkShareLabelTextField
                    objectName: "linkShareLabelField"
                    Layout.fillWidth: true
                    placeholderText: qsTr("Share label")
                    enabled: root.isLinkShare && !root.waitingForLinkShareLabelChange
                    onAccepted: {
                        if (text === root.linkShareLabel)
                            return;
                        root.setLinkShareLabel(text);
                        root.waitingForLinkShareLabelChange = true;
                    }

                    ZVBusyIndicator {
                        objectName: "linkShareLabelBusy"
                        anchors.fill: parent
                        visible: root.waitingForLinkShareLabelChange
                        running: visible
                    }
                }
            }

            ZVCheckBox {
                id: editingAllowedCheckBox
                objectName: "editingAllowedCheckBox"
                Layout.fillWidth: true
                text: qsTr("Allow upload and editing")
                visible: !root.isFolderItem && !root.isEncryptedItem
                checkable: false
                checked: root.editingAllowed
                enabled: !root.isSharePermissionChangeInProgress
                // A click asks for the opposite of what the server holds, not
                // of what the box shows, and the box is bound to the server's
                // answer again whatever the click did to it.
                onClicked: {
                    root.toggleAllowEditing(!root.editingAllowed);
                    checked = Qt.binding(function() { return root.editingAllowed; });
                }

                ZVBusyIndicator {
                    objectName: "editingAllowedBusy"
                    anchors.fill: parent
                    visible: root.isSharePermissionChangeInProgress
                    running: visible
                }
            }

            ButtonGroup { id: permissionModeGroup }

            ColumnLayout {
                Layout.fillWidth: true
                visible: root.isFolderItem && !root.isEncryptedItem
                spacing: 0

                ZVRadioButton {
                    objectName: "viewOnlyRadioButton"
                    Layout.fillWidth: true
                    ButtonGroup.group: permissionModeGroup
                    text: qsTr("View only")
                    checkable: false
                    checked: root.currentPermissionMode === ShareModel.ModeViewOnly
                    enabled: !root.isSharePermissionChangeInProgress
                    onClicked: root.permissionModeChanged(ShareModel.ModeViewOnly)
                }

                ZVRadioButton {
                    objectName: "uploadEditingRadioButton"
                    Layout.fillWidth: true
                    ButtonGroup.group: permissionModeGroup
                    text: qsTr("Allow upload and editing")
                    checkable: false
                    checked: root.currentPermissionMode === ShareModel.ModeUploadAndEditing
                    enabled: !root.isSharePermissionChangeInProgress
                    onClicked: root.permissionModeChanged(ShareModel.ModeUploadAndEditing)

                    ZVBusyIndicator {
                        objectName: "permissionModeBusy"
                        anchors.fill: parent
                        visible: root.isSharePermissionChangeInProgress
                        running: visible
                    }
                }

                ZVRadioButton {
                    objectName: "fileDropRadioButton"
                    Layout.fillWidth: true
                    ButtonGroup.group: permissionModeGroup
                    text: qsTr("File drop (upload only)")
                    checkable: false
                    checked: root.currentPermissionMode === ShareModel.ModeFileDropOnly
                    enabled: !root.isSharePermissionChangeInProgress
                    onClicked: root.permissionModeChanged(ShareModel.ModeFileDropOnly)
                }
            }

            ZVCheckBox {
                id: hideDownloadCheckBox
                objectName: "hideDownloadCheckBox"
                Layout.fillWidth: true
                text: qsTr("Hide download")
                visible: root.isLinkShare
                checkable: false
                checked: root.hideDownload
                enabled: !root.isHideDownloadInProgress
                onClicked: {
                    root.toggleHideDownload(!root.hideDownload);
                    checked = Qt.binding(function() { return root.hideDownload; });
                }

                ZVBusyIndicator {
                    objectName: "hideDownloadBusy"
                    anchors.fill: parent
                    visible: root.isHideDownloadInProgress
                    running: visible
                }
            }

            ZVCheckBox {
                id: passwordProtectEnabledCheckBox
                objectName: "passwordProtectCheckBox"
                Layout.fillWidth: true
                text: qsTr("Password protect")
                enabled: !root.waitingForPasswordProtectEnabledChange && !root.passwordEnforced
                onClicked: {
                    root.togglePasswordProtect(checked);
                    root.waitingForPasswordProtectEnabledChange = true;
                }

                ZVBusyIndicator {
                    objectName: "passwordProtectBusy"
                    anchors.fill: parent
                    visible: root.waitingForPasswordProtectEnabledChange
                    running: visible
                }
            }

            RowLayout {
                Layout.fillWidth: true
                visible: root.passwordProtectEnabled
                spacing: Style.standardSpacing

                Image {
                    Layout.preferredWidth: Style.smallIconSize
                    Layout.preferredHeight: Style.smallIconSize
                    source: "image://svgimage-custom-color/lock-https.svg/" + palette.dark
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                }

                // Masked unless the user asks to read it: a password the
                // client generated must still reach the user.
                ZVInputTextField {
                    id: passwordTextField
                    objectName: "sharePasswordField"
                    Layout.fillWidth: true
                    echoMode: passwordRevealButton.checked ? TextInput.Normal : TextInput.Password
                    enabled: root.passwordProtectEnabled && !root.waitingForPasswordChange
                             && !root.waitingForPasswordProtectEnabledChange
                    onAccepted: {
                        if (text === root.password || text === root.passwordPlaceholder)
                            return;
                        passwordErrorBox.text = "";
                        root.setPassword(text);
                        root.waitingForPasswordChange = true;
                    }

                    ZVBusyIndicator {
                        objectName: "sharePasswordBusy"
                        anchors.fill: parent
                        visible: root.waitingForPasswordChange || root.waitingForPasswordProtectEnabledChange
                        running: visible
                    }
                }

                CustomButton {
                    id: passwordRevealButton
                    objectName: "sharePasswordRevealButton"
                    Layout.preferredHeight: Style.iconButtonWidth
                    checkable: true
                    text: checked ? qsTr("Hide") : qsTr("Show")
                    toolTipText: checked ? qsTr("Hide password") : qsTr("Show password")
                    bgHoverOpacity: Style.hoverOpacity
                }
            }

            ErrorBox {
                id: passwordErrorBox
                objectName: "sharePasswordErrorBox"
                Layout.fillWidth: true
                Layout.topMargin: Style.smallSpacing
                Layout.bottomMargin: Style.smallSpacing
                showCloseButton: false
                visible: text !== ""
            }

            ZVCheckBox {
                id: expireDateEnabledCheckBox
                objectName: "expireDateCheckBox"
                Layout.fillWidth: true
                text: qsTr("Set expiration date")
                enabled: !root.waitingForExpireDateEnabledChange && !root.expireDateEnforced
                onClicked: {
                    root.toggleExpirationDate(checked);
                    root.waitingForExpireDateEnabledChange = true;
                }

                ZVBusyIndicator {
                    objectName: "expireDateEnabledBusy"
                    anchors.fill: parent
                    visible: root.waitingForExpireDateEnabledChange
                    running: visible
                }
            }

            RowLayout {
                Layout.fillWidth: true
                visible: root.expireDateEnabled
                spacing: Style.standardSpacing

                Image {
                    Layout.preferredWidth: Style.smallIconSize
                    Layout.preferredHeight: Style.smallIconSize
                    source: "image://svgimage-custom-color/calendar.svg/" + palette.dark
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                }

                ZVInputTextField {
                    id: expireDateField
                    objectName: "expireDateField"

                    property int day: root.minimumExpireDay

                    Layout.fillWidth: true
                    enabled: root.expireDateEnabled && !root.waitingForExpireDateChange
                             && !root.waitingForExpireDateEnabledChange
                    inputMethodHints: Qt.ImhDate
                    validInput: {
                        const typed = root.typedDay(text);
                        return !isNaN(typed) && typed >= root.minimumExpireDay && typed <= root.maximumExpireDay;
                    }
                    onAccepted: {
                        const typed = root.typedDay(text);
                        if (isNaN(typed))
                            return;
                        day = root.clampDay(typed);
                        text = root.dayToText(day);
                        if (enabled && activeFocus) {
                            root.setExpireDate(day * root.dayMs);
                            root.waitingForExpireDateChange = true;
                        }
                    }

                    ZVBusyIndicator {
                        objectName: "expireDateBusy"
                        anchors.fill: parent
                        visible: root.waitingForExpireDateEnabledChange || root.waitingForExpireDateChange
                        running: visible
                    }
                }
            }

            ZVCheckBox {
                id: noteEnabledCheckBox
                objectName: "noteCheckBox"
                Layout.fillWidth: true
                text: qsTr("Note to recipient")
                enabled: !root.waitingForNoteEnabledChange
                onClicked: {
                    root.toggleNoteToRecipient(checked);
                    root.waitingForNoteEnabledChange = true;
                }

                ZVBusyIndicator {
                    objectName: "noteEnabledBusy"
                    anchors.fill: parent
                    visible: root.waitingForNoteEnabledChange
                    running: visible
                }
            }

            RowLayout {
                Layout.fillWidth: true
                visible: root.noteEnabled
                spacing: Style.standardSpacing

                Image {
                    Layout.preferredWidth: Style.smallIconSize
                    Layout.preferredHeight: Style.smallIconSize
                    Layout.alignment: Qt.AlignTop
                    source: "image://svgimage-custom-color/edit.svg/" + palette.dark
                    sourceSize.width: Style.smallIconSize
                    sourceSize.height: Style.smallIconSize
                }

                ZVInputTextEdit {
                    id: noteTextEdit
                    objectName: "noteTextEdit"
                    Layout.fillWidth: true
                    enabled: root.noteEnabled && !root.waitingForNoteChange && !root.waitingForNoteEnabledChange
                    // Editing also finishes when the editor loses its focus,
                    // as it does when it is disabled for the wait: the note
                    // that is on its way is not sent a second time.
                    onEditingFinished: {
                        if (root.waitingForNoteChange || text === root.note)
                            return;
                        root.setNote(text);
                        root.waitingForNoteChange = true;
                    }

                    ZVBusyIndicator {
                        objectName: "noteBusy"
                        anchors.fill: parent
                        visible: root.waitingForNoteChange || root.waitingForNoteEnabledChange
                        running: visible
                    }
                }
            }

            CustomButton {
                id: unshareButton
                objectName: "unshareButton"
                Layout.fillWidth: true
                Layout.preferredHeight: Style.standardPrimaryButtonHeight
                text: qsTr("Unshare")
                contentsFont.bold: true
                icon.source: "image://svgimage-custom-color/close.svg/" + Style.errorTextColor
                imageSourceHover: "image://svgimage-custom-color/close.svg/" + Style.zvTextBrightColor
                icon.width: Style.smallIconSize
                icon.height: Style.smallIconSize
                textColor: Style.errorTextColor
                textColorHovered: Style.zvTextBrightColor
                bgNormalOpacity: 0
                bgHoverColor: Style.errorFillColor
                bgHoverOpacity: 1
                onClicked: root.deleteShare()
            }

            CustomButton {
                id: addLinkButton
                objectName: "addAnotherLinkButton"
                Layout.fillWidth: true
                Layout.preferredHeight: Style.standardPrimaryButtonHeight
                text: qsTr("Add another link")
                contentsFont.bold: true
                icon.source: "image://svgimage-custom-color/add.svg/" + Style.accentColor
                imageSourceHover: "image://svgimage-custom-color/add.svg/" + Style.accentTextColor
                icon.width: Style.smallIconSize
                icon.height: Style.smallIconSize
                textColor: Style.accentColor
                textColorHovered: Style.accentTextColor
                bgNormalOpacity: 0
                bgHoverColor: Style.accentColor
                bgHoverOpacity: 1
                visible: root.isLinkShare && root.canCreateLinkShares
                enabled: visible
                onClicked: root.createNewLinkShare()
            }
        }
    }

    footer: Item {
        implicitHeight: root.isLinkShare ? copyShareLinkButton.implicitHeight + Style.standardSpacing * 2 : 0
        visible: root.isLinkShare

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

        CustomButton {
            id: copyShareLinkButton
            objectName: "copyShareLinkButton"

            readonly property bool showingConfirmation: copyConfirmationTimer.running

            anchors.right: parent.right
            anchors.rightMargin: Style.standardSpacing * 2
            anchors.verticalCenter: parent.verticalCenter
            height: Style.standardPrimaryButtonHeight
            text: showingConfirmation ? qsTr("Share link copied!") : qsTr("Copy share link")
            contentsFont.bold: true
            textColor: Style.accentTextColor
            icon.source: "image://svgimage-custom-color/copy.svg/" + Style.accentTextColor
            icon.width: Style.smallIconSize
            icon.height: Style.smallIconSize
            // Done, hovered or pressed, the label reads on its fill: the
            // confirmation's green and the hover's shade are taken as
            // dark (or light) as the label needs.
            bgNormalColor: showingConfirmation ? Style.readableFill(Style.positiveColor, textColor) : Style.accentColor
            bgHoverColor: Style.hoveredFill(bgNormalColor, textColor)
            bgNormalOpacity: 1
            bgHoverOpacity: 1
            Behavior on bgNormalColor {
                ColorAnimation { duration: Style.shortAnimationDuration }
            }
            onClicked: {
                clipboardHelper.copyText(root.link);
                if (!copyConfirmationTimer.running)
                    copyConfirmationTimer.start();
            }

            Timer {
                id: copyConfirmationTimer
                interval: Style.veryLongAnimationDuration
            }
        }
    }
}
