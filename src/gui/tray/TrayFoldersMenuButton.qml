import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import Style 1.0

// The header's folder button: the local folder, or a menu of the local and
// the group folders.
HeaderButton {
    id: root

    required property var currentUser
    property bool userHasGroupFolders: currentUser && currentUser.groupFolders.length > 0
    property real menuMaxHeight: 0

    signal folderEntryTriggered(string fullFolderPath, bool isGroupFolder)

    function openMenu() {
        foldersMenuLoader.openMenu();
    }
    function closeMenu() {
        foldersMenuLoader.closeMenu();
    }
    function toggleMenuOpen() {
        if (foldersMenuLoader.isMenuVisible)
            closeMenu();
        else
            openMenu();
    }

    visible: currentUser ? currentUser.hasLocalFolder : false
    display: AbstractButton.IconOnly
    flat: true

    Accessible.role: root.userHasGroupFolders ? Accessible.ButtonMenu : Accessible.Button
    Accessible.name: tooltip.text

    ZVToolTip {
        id: tooltip
        visible: root.hovered && !foldersMenuLoader.isMenuVisible
        text: root.userHasGroupFolders ? qsTr("Open local or group folders") : qsTr("Open local folder")
    }

    contentItem: Item {
        RowLayout {
            anchors.fill: parent
            spacing: 0

            Image {
                id: folderIcon
                Layout.alignment: Qt.AlignCenter
                source: "image://svgimage-custom-color/folder.svg/" + Style.currentUserHeaderTextColor
                sourceSize.width: Style.headerButtonIconSize
                sourceSize.height: Style.headerButtonIconSize
                Accessible.role: Accessible.Graphic
                Accessible.name: qsTr("Group folder button")

                Rectangle {
                    width: Style.folderStateIndicatorSize + Style.trayFolderStatusIndicatorSizeOffset
                    height: width
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    radius: width * Style.trayFolderStatusIndicatorRadiusFactor
                    color: Style.currentUserHeaderColor

                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: Style.currentUserHeaderTextColor
                        opacity: root.hovered ? Style.trayFolderStatusIndicatorMouseHoverOpacityFactor : 0
                    }

                    Image {
                        anchors.centerIn: parent
                        source: root.currentUser && root.currentUser.isConnected ? Style.stateOnlineImageSource
                                                                                 : Style.stateOfflineImageSource
                        sourceSize.width: Style.folderStateIndicatorSize
                        sourceSize.height: Style.folderStateIndicatorSize
                        Accessible.role: Accessible.Indicator
                        Accessible.name: root.currentUser && root.currentUser.isConnected ? qsTr("Connected") : qsTr("Disconnected")
                    }
                }
            }

            Image {
                Layout.alignment: Qt.AlignCenter
                visible: root.userHasGroupFolders
                source: "image://svgimage-custom-color/caret-down.svg/" + Style.currentUserHeaderTextColor
                sourceSize.width: Style.accountDropDownCaretSize
                sourceSize.height: Style.accountDropDownCaretSize
            }
        }
    }

    Loader {
        id: foldersMenuLoader
        property bool isMenuVisible: item ? item.visible : false

        function openMenu() {
            if (item)
                item.open();
        }
        function closeMenu() {
            if (item)
                item.close();
        }

        active: root.userHasGroupFolders
        anchors.fill: parent

        sourceComponent: Menu {
            id: foldersMenu
            objectName: "foldersMenu"
            x: Style.trayWindowMenuOffsetX
            y: root.height + Style.trayWindowMenuOffsetY
            width: Style.trayWindowWidth * Style.trayWindowMenuWidthFactor
            height: Math.min(implicitHeight, root.menuMaxHeight > 0 ? root.menuMaxHeight : implicitHeight)
            closePolicy: Menu.CloseOnPressOutsideParent | Menu.CloseOnEscape

            contentItem: ListView {
                implicitHeight: contentHeight
                clip: true
                model: root.currentUser ? root.currentUser.groupFolders : []
                Accessible.role: Accessible.PopupMenu
                Accessible.name: qsTr("User group and local folders menu")

                delegate: TrayFolderListItem {
                    objectName: "folderEntry" + index
                    width: ListView.view.width
                    text: modelData.name
                    subline: modelData.parentPath
                    iconSource: (modelData.isGroupFolder ? "image://svgimage-custom-color/folder-group.svg/"
                                                         : "image://svgimage-custom-color/folder.svg/") + palette.buttonText
                    toolTipText: modelData.isGroupFolder ? qsTr("Open group folder \"%1\"").arg(modelData.fullPath)
                                                         : qsTr("Open local folder \"%1\"").arg(modelData.fullPath)
                    Accessible.name: qsTr("Open %1 in file explorer").arg(modelData.name)
                    onTriggered: {
                        foldersMenu.close();
                        root.folderEntryTriggered(modelData.fullPath, modelData.isGroupFolder);
                    }
                }
            }
        }
    }
}
