import QtQml 2.15
import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Controls.impl 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import Qt.labs.platform 1.1 as NativeDialogs
import org.kde.kirigami 2.19 as Kirigami
import Style 1.0
import com.skarvelin.desktopclient 1.0
import ".."

// The tray window: the current account's header with its menus, and the
// drawers for the user status and a file's details. Its body (search, sync
// status, activities) is filled in by the views placed under the header.
ApplicationWindow {
    id: trayWindow
    objectName: "trayWindow"

    title: Systray.windowTitle
    width: Systray.useNormalWindow ? Style.trayWindowHeight : Style.trayWindowWidth
    height: Style.trayWindowHeight
    color: "transparent"
    flags: Systray.useNormalWindow ? Qt.Window : Qt.Dialog | Qt.FramelessWindowHint

    readonly property int maxMenuHeight: Style.trayWindowHeight - Style.trayWindowHeaderHeight - 2 * Style.trayWindowBorderWidth

    property int userStatusDrawerUserIndex: 0
    property var fileDetailsAccountState: null
    property string fileDetailsLocalPath: ""
    property int fileDetailsPage: Systray.FileDetailsPage.Activity

    palette {
        text: Style.zvTextColor
        windowText: Style.zvTextColor
        buttonText: Style.zvTextColor
        brightText: Style.zvTextBrightColor
        highlight: Style.lightHover
        highlightedText: Style.zvTextColor
        light: Style.lightHover
        midlight: Style.zvSecondaryTextColor
        mid: Style.darkerHover
        dark: Style.menuBorder
        button: Style.buttonBackgroundColor
        window: Style.backgroundColor
        base: Style.backgroundColor
        toolTipBase: Style.backgroundColor
        toolTipText: Style.zvTextColor
    }

    Component.onCompleted: Systray.forceWindowInit(trayWindow)

    // Runs here rather than in the account's row, which goes with the
    // account.
    function removeAccount(row) {
        UserModel.removeAccount(row);
        accountMenu.close();
    }

    onActiveChanged: {
        if (!Systray.useNormalWindow && !active) {
            hide();
            Systray.isOpen = false;
        }
    }

    onClosing: Systray.isOpen = false

    onVisibleChanged: {
        // Rebuilds the account entries, so they follow the model.
        userLineInstantiator.active = false;
        userLineInstantiator.active = true;
    }

    Connections {
        target: UserModel
        function onCurrentUserChanged() {
            accountMenu.close();
        }
    }

    Connections {
        target: Systray

        function onIsOpenChanged() {
            userStatusDrawer.close();
            fileDetailsDrawer.close();
            if (Systray.isOpen) {
                accountMenu.close();
                appsMenu.close();
                openLocalFolderButton.closeMenu();
            }
        }

        function onShowErrorMessageDialog(error) {
            var messageDialog = errorDialogComponent.createObject(trayWindow, { text: error });
            messageDialog.open();
        }

        function onShowFileDetails(accountState, localPath, fileDetailsPage) {
            trayWindow.openFileDetails(accountState, localPath, fileDetailsPage);
        }

        function onFileDetailsGone() {
            fileDetailsDrawer.close();
            trayWindow.fileDetailsAccountState = null;
            if (fileDetailsContents.item)
                fileDetailsContents.item.accountState = null;
        }
    }

    function openFileDetails(accountState, localPath, page) {
        console.log("About to show file details view in tray for " + localPath);
        fileDetailsAccountState = accountState;
        fileDetailsLocalPath = localPath;
        fileDetailsPage = page;
        if (!fileDetailsDrawer.visible)
            fileDetailsDrawer.open();
    }

    Component {
        id: errorDialogComponent
        NativeDialogs.MessageDialog {
            id: dialog
            objectName: "errorMessageDialog"
            title: Systray.windowTitle
            onAccepted: destroy()
            onRejected: destroy()
        }
    }

    background: Rectangle {
        radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
        border.width: Style.trayWindowBorderWidth
        border.color: palette.dark
        color: palette.window
    }

    Drawer {
        id: userStatusDrawer
        objectName: "userStatusDrawer"
        width: parent.width
        height: parent.height - Style.trayDrawerMargin
        padding: 0
        edge: Qt.BottomEdge
        modal: true
        visible: false

        background: Rectangle {
            radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
            color: palette.window
        }

        property int userIndex: 0

        function openUserStatusDrawer(index) {
            console.log("About to show dialog for user with index " + index);
            userIndex = index;
            open();
        }

        // The user-status page is created only while the drawer shows.
        Loader {
            id: userStatusContents
            anchors.fill: parent
            active: userStatusDrawer.visible
            asynchronous: true
            source: "qrc:/qml/src/gui/UserStatusSelectorPage.qml"
            onLoaded: {
                item.userIndex = userStatusDrawer.userIndex;
                item.finished.connect(userStatusDrawer.close);
            }
        }
    }

    Drawer {
        id: fileDetailsDrawer
        objectName: "fileDetailsDrawer"
        width: parent.width - Style.trayDrawerMargin
        height: parent.height
        padding: 0
        edge: Qt.RightEdge
        modal: true
        visible: false
        clip: true

        background: Rectangle {
            radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
            border.width: Style.trayWindowBorderWidth
            border.color: palette.dark
            color: palette.window
        }

        Loader {
            id: fileDetailsContents
            anchors.fill: parent
            active: fileDetailsDrawer.visible
            source: "qrc:/qml/src/gui/filedetails/FileDetailsView.qml"
            onLoaded: {
                item.accountState = trayWindow.fileDetailsAccountState;
                item.localPath = trayWindow.fileDetailsLocalPath;
                item.backgroundsVisible = false;
                item.showCloseButton = true;
                item.closeButtonClicked.connect(fileDetailsDrawer.close);
                Systray.showFileDetailsPage(trayWindow.fileDetailsLocalPath, trayWindow.fileDetailsPage);
            }
        }
    }

    Item {
        id: trayWindowMainItem
        objectName: "trayWindowMainItem"
        anchors.fill: parent
        anchors.margins: Style.trayWindowBorderWidth
        clip: true

        Accessible.role: Accessible.Grouping
        Accessible.name: qsTr("Skarvelin desktop main dialog")

        // The software renderer draws no shader effects: the corners stay
        // square there rather than the whole body vanishing.
        layer.enabled: !Systray.useNormalWindow && GraphicsInfo.api !== GraphicsInfo.Software
        layer.effect: OpacityMask {
            maskSource: Rectangle {
                width: trayWindowMainItem.width
                height: trayWindowMainItem.height
                radius: Style.trayWindowRadius
            }
        }

        Rectangle {
            id: trayWindowHeaderBackground
            objectName: "trayWindowHeader"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            height: Style.trayWindowHeaderHeight
            color: Style.currentUserHeaderColor

            RowLayout {
                id: trayWindowHeaderLayout
                spacing: 0
                anchors.fill: parent

                Button {
                    id: currentAccountButton
                    objectName: "currentAccountButton"
                    Layout.preferredWidth: Style.currentAccountButtonWidth
                    Layout.preferredHeight: Style.trayWindowHeaderHeight
                    display: AbstractButton.IconOnly
                    flat: true

                    Accessible.role: Accessible.ButtonMenu
                    Accessible.name: qsTr("Current account")
                    Accessible.onPressAction: currentAccountButton.clicked()

                    onClicked: {
                        syncPauseButton.text = Systray.syncIsPaused ? qsTr("Resume sync for all") : qsTr("Pause sync for all");
                        // Pausing and resuming act on folders: without one
                        // the entry is not offered.
                        syncPauseButton.visible = Systray.hasFolders();
                        if (accountMenu.visible)
                            accountMenu.close();
                        else
                            accountMenu.open();
                    }

                    Menu {
                        id: accountMenu
                        objectName: "accountMenu"
                        x: parent.x + 2
                        y: parent.y + Style.trayWindowHeaderHeight + 2
                        width: Style.currentAccountButtonWidth - 2
                        height: Math.min(implicitHeight, trayWindow.maxMenuHeight)
                        closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

                        background: Rectangle {
                            border.color: palette.dark
                            color: palette.base
                            radius: Style.currentAccountButtonRadius
                        }

                        contentItem: ScrollView {
                            id: accMenuScrollView
                            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

                            data: Kirigami.WheelHandler {
                                target: accMenuScrollView.contentItem
                            }

                            ListView {
                                implicitHeight: contentHeight
                                model: accountMenu.contentModel
                                interactive: true
                                clip: true
                            }
                        }

                        onClosed: {
                            userLineInstantiator.active = false;
                            userLineInstantiator.active = true;
                        }

                        Instantiator {
                            id: userLineInstantiator
                            model: UserModel
                            delegate: UserLine {
                                objectName: "userLine" + index
                                width: accountMenu.width
                                onShowUserStatusSelector: {
                                    // The page edits this account: the window
                                    // shows it, not the account shown before.
                                    // Switching the account closes this menu and
                                    // remakes its rows, this one too: it comes last.
                                    const userIndex = model.index;
                                    userStatusDrawer.openUserStatusDrawer(userIndex);
                                    accountMenu.close();
                                    UserModel.currentUserId = userIndex;
                                }
                                onClicked: UserModel.currentUserId = model.index
                                onCloseAccountMenu: accountMenu.close()
                                onRemoveAccount: trayWindow.removeAccount(id)
                            }
                            onObjectAdded: accountMenu.insertItem(index, object)
                            onObjectRemoved: accountMenu.removeItem(object)
                        }

                        MenuItem {
                            id: addAccountButton
                            objectName: "addAccountEntry"
                            height: Systray.enableAddAccount ? Style.addAccountButtonHeight : 0
                            hoverEnabled: true
                            visible: Systray.enableAddAccount

                            background: Rectangle {
                                anchors.fill: parent
                                anchors.margins: 1
                                color: parent.hovered || parent.visualFocus ? palette.highlight : "transparent"
                            }

                            RowLayout {
                                anchors.fill: parent
                                spacing: 0

                                Image {
                                    Layout.leftMargin: 12
                                    verticalAlignment: Qt.AlignCenter
                                    source: Theme.darkMode ? "qrc:///client/theme/white/add.svg" : "qrc:///client/theme/black/add.svg"
                                    sourceSize.width: Style.headerButtonIconSize
                                    sourceSize.height: Style.headerButtonIconSize
                                }
                                EnforcedPlainTextLabel {
                                    Layout.leftMargin: 14
                                    text: qsTr("Add account")
                                    font.pixelSize: Style.topLinePixelSize
                                }
                                Item {
                                    Layout.fillWidth: true
                                }
                            }
                            onClicked: UserModel.addAccount()

                            Accessible.role: Accessible.MenuItem
                            Accessible.name: qsTr("Add new account")
                        }

                        Rectangle {
                            anchors.left: parent.left
                            anchors.right: parent.right
                            implicitHeight: 1
                            color: palette.dark
                        }

                        MenuItem {
                            id: syncPauseButton
                            objectName: "syncPauseEntry"
                            height: visible ? implicitHeight : 0
                            font.pixelSize: Style.topLinePixelSize
                            hoverEnabled: true
                            onClicked: Systray.syncIsPaused = !Systray.syncIsPaused
                            background: Rectangle {
                                anchors.fill: parent
                                anchors.margins: 1
                                color: parent.hovered || parent.visualFocus ? palette.highlight : "transparent"
                            }
                        }

                        MenuItem {
                            id: settingsButton
                            objectName: "settingsEntry"
                            text: qsTr("Settings")
                            font.pixelSize: Style.topLinePixelSize
                            hoverEnabled: true
                            onClicked: Systray.openSettings()
                            background: Rectangle {
                                anchors.fill: parent
                                anchors.margins: 1
                                color: parent.hovered || parent.visualFocus ? palette.highlight : "transparent"
                            }
                        }

                        MenuItem {
                            id: exitButton
                            objectName: "exitEntry"
                            text: qsTr("Exit")
                            font.pixelSize: Style.topLinePixelSize
                            hoverEnabled: true
                            onClicked: Systray.shutdown()
                            background: Rectangle {
                                anchors.fill: parent
                                anchors.margins: 1
                                color: parent.hovered || parent.visualFocus ? palette.highlight : "transparent"
                            }
                        }
                    }

                    background: Rectangle {
                        color: parent.hovered || parent.visualFocus ? Style.currentUserHeaderTextColor : "transparent"
                        opacity: 0.2
                    }

                    RowLayout {
                        id: accountControlRowLayout
                        height: Style.trayWindowHeaderHeight
                        width: Style.currentAccountButtonWidth
                        spacing: 0

                        Image {
                            id: currentAccountAvatar
                            objectName: "currentAccountAvatar"
                            Layout.leftMargin: Style.trayHorizontalMargin
                            verticalAlignment: Qt.AlignCenter
                            cache: false
                            // The placeholder picture takes the colour of the
                            // header's text, so it shows on the header.
                            source: UserModel.currentUser && UserModel.currentUser.avatar !== "" ? UserModel.currentUser.avatar
                                    : Style.luminance(Style.currentUserHeaderTextColor) > 0.5 ? "image://avatars/fallbackWhite"
                                    : "image://avatars/fallbackBlack"
                            Layout.preferredHeight: Style.accountAvatarSize
                            Layout.preferredWidth: Style.accountAvatarSize
                            Accessible.role: Accessible.Graphic
                            Accessible.name: qsTr("Current account avatar")

                            Rectangle {
                                id: currentAccountStatusIndicatorBackground
                                visible: UserModel.currentUser && UserModel.currentUser.isConnected
                                         && UserModel.currentUser.serverHasUserStatus
                                width: Style.accountAvatarStateIndicatorSize + Style.trayFolderStatusIndicatorSizeOffset
                                height: width
                                anchors.bottom: currentAccountAvatar.bottom
                                anchors.right: currentAccountAvatar.right
                                color: Style.currentUserHeaderColor
                                radius: width * Style.trayFolderStatusIndicatorRadiusFactor

                                Rectangle {
                                    anchors.fill: parent
                                    radius: parent.radius
                                    color: Style.currentUserHeaderTextColor
                                    opacity: currentAccountButton.hovered ? 0.2 : 0
                                }
                            }

                            Image {
                                id: currentAccountStatusIndicator
                                objectName: "currentAccountStatusIndicator"
                                visible: currentAccountStatusIndicatorBackground.visible
                                source: UserModel.currentUser ? UserModel.currentUser.statusIcon : ""
                                cache: false
                                x: currentAccountStatusIndicatorBackground.x + 1
                                y: currentAccountStatusIndicatorBackground.y + 1
                                sourceSize.width: Style.accountAvatarStateIndicatorSize
                                sourceSize.height: Style.accountAvatarStateIndicatorSize

                                Accessible.role: Accessible.Indicator
                                Accessible.name: UserModel.currentUser && UserModel.currentUser.desktopNotificationsAllowed
                                                 ? qsTr("Current account status is online")
                                                 : qsTr("Current account status is do not disturb")
                            }
                        }

                        Column {
                            id: accountLabels

                            // With several accounts the server tells them apart.
                            // Re-read whenever the current user or the rows change.
                            readonly property bool showsServerLine: (UserModel.currentUserId, userLineInstantiator.count,
                                                                     UserModel.numUsers() > 1)
                            spacing: 0
                            Layout.alignment: Qt.AlignLeft | Qt.AlignVCenter
                            Layout.leftMargin: Style.userStatusSpacing
                            Layout.fillWidth: true
                            Layout.maximumWidth: parent.width

                            EnforcedPlainTextLabel {
                                id: currentAccountUser
                                objectName: "currentAccountUser"
                                width: Style.currentAccountLabelWidth
                                text: UserModel.currentUser ? UserModel.currentUser.name : ""
                                elide: Text.ElideRight
                                color: Style.currentUserHeaderTextColor
                                font.pixelSize: Style.topLinePixelSize
                                font.bold: true
                            }

                            EnforcedPlainTextLabel {
                                id: currentAccountServer
                                objectName: "currentAccountServer"
                                width: Style.currentAccountLabelWidth
                                text: UserModel.currentUser ? UserModel.currentUser.server : ""
                                elide: Text.ElideRight
                                color: Style.currentUserHeaderTextColor
                                font.pixelSize: Style.subLinePixelSize
                                visible: accountLabels.showsServerLine
                            }

                            // The status, or the server address when there is
                            // no status message and the line above does not
                            // show it already.
                            RowLayout {
                                id: currentUserStatus
                                objectName: "currentUserStatus"
                                visible: UserModel.currentUser && UserModel.currentUser.isConnected
                                         && UserModel.currentUser.serverHasUserStatus
                                         && (UserModel.currentUser.statusEmoji !== "" || message.text !== "")
                                spacing: Style.accountLabelsSpacing
                                width: parent.width

                                EnforcedPlainTextLabel {
                                    id: emoji
                                    objectName: "currentUserStatusEmoji"
                                    visible: UserModel.currentUser && UserModel.currentUser.statusEmoji !== ""
                                    text: UserModel.currentUser ? UserModel.currentUser.statusEmoji : ""
                                    color: Style.currentUserHeaderTextColor
                                    font.pixelSize: Style.subLinePixelSize
                                }
                                EnforcedPlainTextLabel {
                                    id: message
                                    objectName: "currentUserStatusMessage"
                                    Layout.fillWidth: true
                                    text: !UserModel.currentUser ? ""
                                          : UserModel.currentUser.statusMessage !== "" ? UserModel.currentUser.statusMessage
                                          : accountLabels.showsServerLine ? "" : UserModel.currentUser.server
                                    elide: Text.ElideRight
                                    color: Style.currentUserHeaderTextColor
                                    font.pixelSize: Style.subLinePixelSize
                                }
                            }
                        }

                        Image {
                            Layout.alignment: Qt.AlignRight
                            verticalAlignment: Qt.AlignCenter
                            Layout.margins: Style.accountDropDownCaretMargin
                            source: "image://svgimage-custom-color/caret-down.svg/" + Style.currentUserHeaderTextColor
                            sourceSize.width: Style.accountDropDownCaretSize
                            sourceSize.height: Style.accountDropDownCaretSize
                            Accessible.role: Accessible.PopupMenu
                            Accessible.name: qsTr("Account switcher and settings menu")
                        }
                    }
                }

                Item {
                    Layout.fillWidth: true
                }

                TrayFoldersMenuButton {
                    id: openLocalFolderButton
                    objectName: "openLocalFolderButton"
                    currentUser: UserModel.currentUser
                    menuMaxHeight: trayWindow.maxMenuHeight
                    Layout.preferredWidth: Style.iconButtonWidth * Style.trayFolderListButtonWidthScaleFactor

                    onClicked: {
                        if (userHasGroupFolders)
                            toggleMenuOpen();
                        else
                            UserModel.openCurrentAccountLocalFolder();
                    }
                    onFolderEntryTriggered: {
                        if (isGroupFolder)
                            UserModel.openCurrentAccountFolderFromTrayInfo(fullFolderPath);
                        else
                            UserModel.openCurrentAccountLocalFolder();
                    }
                }

                HeaderButton {
                    id: trayWindowParloButton
                    objectName: "parloButton"
                    visible: UserModel.currentUser ? UserModel.currentUser.serverHasParlo : false
                    icon.source: "qrc:///client/theme/white/parlo-app.svg"
                    icon.color: Style.currentUserHeaderTextColor
                    onClicked: UserModel.openCurrentAccountParlo()
                    Accessible.role: Accessible.Button
                    Accessible.name: qsTr("Open Skarvelin Parlo in browser")
                }

                HeaderButton {
                    id: trayWindowAppsButton
                    objectName: "appsButton"
                    // It opens the current account's apps or server.
                    visible: UserModel.currentUser !== null
                    icon.source: "qrc:///client/theme/white/more-apps.svg"
                    icon.color: Style.currentUserHeaderTextColor
                    Accessible.role: Accessible.ButtonMenu
                    Accessible.name: qsTr("More apps")

                    onClicked: {
                        if (appsMenuListView.count <= 0)
                            UserModel.openCurrentAccountServer();
                        else if (appsMenu.visible)
                            appsMenu.close();
                        else
                            appsMenu.open();
                    }

                    Menu {
                        id: appsMenu
                        objectName: "appsMenu"
                        x: Style.trayWindowMenuOffsetX
                        y: trayWindowAppsButton.height + Style.trayWindowMenuOffsetY
                        width: Style.trayWindowWidth * Style.trayWindowMenuWidthFactor
                        height: Math.min(implicitHeight, trayWindow.height - y - Style.trayWindowHeaderHeight)
                        closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

                        // The button sits at the window's right edge: the
                        // menu moves left as far as it must to stay inside.
                        onAboutToShow: {
                            const buttonX = trayWindowAppsButton.mapToItem(trayWindow.contentItem, 0, 0).x;
                            const rightmost = trayWindow.contentItem.width - Style.trayWindowBorderWidth - width - buttonX;
                            x = Math.min(Style.trayWindowMenuOffsetX, rightmost);
                        }

                        background: Rectangle {
                            border.color: palette.dark
                            color: palette.base
                            radius: 2
                        }

                        contentItem: ScrollView {
                            id: appsScrollView
                            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
                            data: Kirigami.WheelHandler {
                                target: appsScrollView.contentItem
                            }
                            ListView {
                                id: appsMenuListView
                                implicitHeight: contentHeight
                                model: UserAppsModel
                                interactive: true
                                clip: true
                                delegate: MenuItem {
                                    id: appEntry
                                    objectName: "appEntry" + index
                                    anchors.left: parent ? parent.left : undefined
                                    anchors.right: parent ? parent.right : undefined
                                    text: model.appName
                                    font.pixelSize: Style.topLinePixelSize
                                    icon.source: model.appIconUrl
                                    icon.color: palette.buttonText
                                    // The server names its apps: the name is shown as
                                    // plain text beside the icon.
                                    contentItem: Row {
                                        spacing: appEntry.spacing
                                        IconLabel {
                                            anchors.verticalCenter: parent.verticalCenter
                                            icon: appEntry.icon
                                            display: IconLabel.IconOnly
                                        }
                                        EnforcedPlainTextLabel {
                                            anchors.verticalCenter: parent.verticalCenter
                                            text: appEntry.text
                                            font: appEntry.font
                                        }
                                    }
                                    onTriggered: {
                                        appsMenu.close();
                                        UserAppsModel.openAppUrl(appUrl);
                                    }
                                    hoverEnabled: true
                                    background: Rectangle {
                                        anchors.fill: parent
                                        anchors.margins: 1
                                        color: parent.hovered || parent.visualFocus ? palette.highlight : "transparent"
                                    }
                                    Accessible.role: Accessible.MenuItem
                                    Accessible.name: qsTr("Open %1 in browser").arg(model.appName)
                                    Accessible.onPressAction: appEntry.triggered()
                                }
                            }
                        }
                    }
                }
            }
        }

        // The search field, the search views and the sync status band
        // below the header; the activity list comes under the band.
        readonly property var searchModel: UserModel.currentUser ? UserModel.currentUser.unifiedSearchResultsListModel : null
        readonly property bool isSearchActive: unifiedSearchResultsListViewSkeleton.visible
                                               || unifiedSearchResultNothingFound.visible
                                               || unifiedSearchResultsErrorLabel.visible
                                               || unifiedSearchResultsListView.visible

        Connections {
            target: trayWindow
            function onVisibleChanged() { syncStatus.model.load(); }
        }
        Connections {
            target: UserModel
            function onCurrentUserChanged() { syncStatus.model.load(); }
        }

        UnifiedSearchInputContainer {
            id: trayWindowUnifiedSearchInputContainer
            height: Style.trayWindowHeaderHeight * 0.65
            anchors.top: trayWindowHeaderBackground.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.topMargin: Style.trayHorizontalMargin
            anchors.leftMargin: Style.trayHorizontalMargin
            anchors.rightMargin: Style.trayHorizontalMargin

            text: trayWindowMainItem.searchModel ? trayWindowMainItem.searchModel.searchTerm : ""
            readOnly: !UserModel.currentUser || !UserModel.currentUser.isConnected || !trayWindowMainItem.searchModel
                      || trayWindowMainItem.searchModel.currentFetchMoreInProgressProviderId !== ""
            isSearchInProgress: trayWindowMainItem.searchModel ? trayWindowMainItem.searchModel.isSearchInProgress : false
            onTextEdited: trayWindowMainItem.searchModel.searchTerm = text
            onClearText: trayWindowMainItem.searchModel.searchTerm = ""
        }

        ErrorBox {
            id: unifiedSearchResultsErrorLabel
            objectName: "unifiedSearchError"
            anchors.top: trayWindowUnifiedSearchInputContainer.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.margins: Style.trayHorizontalMargin
            text: trayWindowMainItem.searchModel ? trayWindowMainItem.searchModel.errorString : ""
            visible: trayWindowMainItem.searchModel !== null && text !== "" && !unifiedSearchResultsListView.visible
                     && !trayWindowMainItem.searchModel.isSearchInProgress
                     && trayWindowMainItem.searchModel.currentFetchMoreInProgressProviderId === ""
        }

        UnifiedSearchResultNothingFound {
            id: unifiedSearchResultNothingFound
            anchors.top: trayWindowUnifiedSearchInputContainer.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.topMargin: Style.trayHorizontalMargin
            text: trayWindowMainItem.searchModel ? trayWindowMainItem.searchModel.searchTerm : ""
            visible: trayWindowMainItem.searchModel !== null && text !== "" && unifiedSearchResultsListView.count === 0
                     && trayWindowMainItem.searchModel.errorString === ""
                     && !trayWindowMainItem.searchModel.isSearchInProgress
                     && !trayWindowMainItem.searchModel.waitingForSearchTermEditEnd
        }

        UnifiedSearchResultItemSkeletonContainer {
            id: unifiedSearchResultsListViewSkeleton
            anchors.top: trayWindowUnifiedSearchInputContainer.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: Style.trayHorizontalMargin
            visible: trayWindowMainItem.searchModel !== null && trayWindowMainItem.searchModel.searchTerm !== ""
                     && !unifiedSearchResultNothingFound.visible && !unifiedSearchResultsErrorLabel.visible
                     && !unifiedSearchResultsListView.visible
        }

        ScrollView {
            id: controlRoot
            anchors.top: trayWindowUnifiedSearchInputContainer.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.topMargin: Style.trayHorizontalMargin
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            // The list's own visibility reads false inside a hidden parent:
            // the scroll view follows the list's rows instead.
            visible: unifiedSearchResultsListView.count > 0
            contentWidth: availableWidth

            ListView {
                id: unifiedSearchResultsListView
                objectName: "unifiedSearchResultsListView"
                spacing: 4
                clip: true
                reuseItems: true
                keyNavigationEnabled: true
                visible: count > 0
                model: trayWindowMainItem.searchModel

                section.property: "providerName"
                section.criteria: ViewSection.FullString
                section.delegate: UnifiedSearchResultSectionItem {
                    width: unifiedSearchResultsListView.width
                }

                delegate: UnifiedSearchResultListItem {
                    width: unifiedSearchResultsListView.width
                    isSearchInProgress: trayWindowMainItem.searchModel.isSearchInProgress
                    currentFetchMoreInProgressProviderId: trayWindowMainItem.searchModel.currentFetchMoreInProgressProviderId
                    isWithinViewPort: !unifiedSearchResultsListView.moving
                    onFetchMoreTriggerClicked: trayWindowMainItem.searchModel.fetchMoreTriggerClicked(providerId)
                    onResultClicked: trayWindowMainItem.searchModel.resultClicked(providerId, resourceUrl)
                }
            }
        }

        SyncStatus {
            id: syncStatus
            anchors.top: trayWindowUnifiedSearchInputContainer.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            visible: !trayWindowMainItem.isSearchActive
        }

        ActivityList {
            id: activityList
            objectName: "activityList"
            visible: activityModel !== null && activityModel !== undefined && !trayWindowMainItem.isSearchActive
            anchors.top: syncStatus.bottom
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            delegateHorizontalPadding: Style.trayHorizontalMargin
            model: activityModel
            onOpenFile: Qt.openUrlExternally(filePath)
            onActivityItemClicked: activityModel.slotTriggerDefaultAction(index)
        }
    }
}
