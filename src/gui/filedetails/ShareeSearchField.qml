import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0
import "../tray"

// The field in which the user types a recipient and picks one of the
// suggestions. It never shares by itself: a choice emits shareeSelected.
TextField {
    id: root

    signal shareeSelected(var sharee)

    property var accountState: null
    property bool shareItemIsFolder: false
    property var shareeBlocklist: ({})
    property ShareeModel shareeModel: ShareeModel {
        accountState: root.accountState
        shareItemIsFolder: root.shareItemIsFolder
        shareeBlocklist: root.shareeBlocklist
        searchString: root.text
    }

    readonly property int horizontalPaddingOffset: Style.trayHorizontalMargin
    readonly property color placeholderColor: palette.dark
    readonly property double iconsScaleFactor: 0.6
    readonly property color accentColor: UserModel.currentUser ? UserModel.currentUser.accentColor : Style.zvBlue

    function triggerSuggestionsVisibility() {
        shareeListView.count > 0 ? suggestionsPopup.open() : suggestionsPopup.close();
    }

    placeholderText: qsTr("Search for users or groups…")
    // The hint is text, grey as the window's other quieter texts: the
    // palette's "dark" shade is made for edges and reads too faintly.
    placeholderTextColor: Style.zvSecondaryTextColor
    enabled: !shareeModel.fetchOngoing
    selectByMouse: true

    onActiveFocusChanged: triggerSuggestionsVisibility()
    onTextChanged: triggerSuggestionsVisibility()

    Keys.onPressed: {
        if (suggestionsPopup.visible) {
            if (event.key === Qt.Key_Escape) {
                suggestionsPopup.close();
                shareeListView.currentIndex = -1;
                event.accepted = true;
            } else if (event.key === Qt.Key_Up) {
                shareeListView.decrementCurrentIndex();
                event.accepted = true;
            } else if (event.key === Qt.Key_Down) {
                shareeListView.incrementCurrentIndex();
                event.accepted = true;
            } else if (event.key === Qt.Key_Enter || event.key === Qt.Key_Return) {
                if (shareeListView.currentIndex > -1 && shareeListView.currentItem) {
                    shareeListView.currentItem.selectItem();
                    event.accepted = true;
                }
            }
        } else if (event.key === Qt.Key_Down) {
            triggerSuggestionsVisibility();
            event.accepted = true;
        }
    }

    leftPadding: searchIcon.width + searchIcon.anchors.leftMargin + horizontalPaddingOffset
    rightPadding: clearTextButton.width + clearTextButton.anchors.rightMargin + horizontalPaddingOffset

    background: Rectangle {
        radius: 5
        border.width: 1
        border.color: root.activeFocus ? root.accentColor : root.palette.dark
        color: root.palette.base
    }

    Image {
        id: searchIcon
        objectName: "shareeSearchIcon"
        anchors {
            top: parent.top
            left: parent.left
            bottom: parent.bottom
            margins: 4
        }
        width: height
        smooth: true
        antialiasing: true
        mipmap: true
        fillMode: Image.PreserveAspectFit
        horizontalAlignment: Image.AlignLeft
        source: "image://svgimage-custom-color/search.svg/" + root.placeholderColor
        sourceSize: Qt.size(parent.height * root.iconsScaleFactor, parent.height * root.iconsScaleFactor)
        visible: !root.shareeModel.fetchOngoing
    }

    ZVBusyIndicator {
        id: busyIndicator
        objectName: "shareeSearchBusyIndicator"
        anchors {
            top: parent.top
            left: parent.left
            bottom: parent.bottom
        }
        width: height
        color: root.placeholderColor
        visible: root.shareeModel.fetchOngoing
        running: visible
    }

    Image {
        id: clearTextButton
        objectName: "shareeSearchClearButton"
        anchors {
            top: parent.top
            right: parent.right
            bottom: parent.bottom
            margins: 4
        }
        width: height
        smooth: true
        antialiasing: true
        mipmap: true
        fillMode: Image.PreserveAspectFit
        source: "image://svgimage-custom-color/clear.svg/" + root.placeholderColor
        sourceSize: Qt.size(parent.height * root.iconsScaleFactor, parent.height * root.iconsScaleFactor)
        visible: root.text
        enabled: visible

        MouseArea {
            anchors.fill: parent
            onClicked: root.clear()
        }
    }

    Popup {
        id: suggestionsPopup
        objectName: "shareeSuggestionsPopup"
        width: root.width
        height: 100
        y: root.height
        padding: 0

        contentItem: ScrollView {
            id: suggestionsScrollView
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            ListView {
                id: shareeListView
                objectName: "shareeListView"
                spacing: 0
                currentIndex: -1
                interactive: true
                highlight: Rectangle {
                    width: shareeListView.currentItem ? shareeListView.currentItem.width : 0
                    height: shareeListView.currentItem ? shareeListView.currentItem.height : 0
                    color: root.palette.highlight
                }
                highlightFollowsCurrentItem: true
                highlightMoveDuration: 0
                highlightResizeDuration: 0
                highlightRangeMode: ListView.ApplyRange
                preferredHighlightBegin: 0
                preferredHighlightEnd: suggestionsScrollView.height
                onCountChanged: root.triggerSuggestionsVisibility()
                model: root.shareeModel

                delegate: ShareeDelegate {
                    id: shareeDelegate
                    objectName: "shareeDelegate_" + index
                    anchors.left: parent ? parent.left : undefined
                    anchors.right: parent ? parent.right : undefined

                    readonly property bool isSearchGloballyItem: model.type === Sharee.LookupServerSearch
                    readonly property bool isSearchResultsItem: model.type === Sharee.LookupServerSearchResults

                    enabled: !isSearchResultsItem
                    hoverEnabled: !isSearchResultsItem

                    function selectSharee() {
                        root.shareeSelected(model.sharee);
                        suggestionsPopup.close();
                        root.clear();
                    }

                    function selectItem() {
                        if (isSearchGloballyItem) {
                            shareeListView.currentIndex = -1;
                            root.shareeModel.searchGlobally();
                        } else {
                            selectSharee();
                        }
                    }

                    onHoveredChanged: {
                        if (hovered) {
                            // Make the row current without scrolling the list.
                            const savedBegin = shareeListView.preferredHighlightBegin;
                            const savedEnd = shareeListView.preferredHighlightEnd;
                            shareeListView.preferredHighlightBegin = -suggestionsScrollView.height;
                            shareeListView.preferredHighlightEnd = suggestionsScrollView.height * 2;
                            shareeListView.currentIndex = index;
                            shareeListView.preferredHighlightBegin = savedBegin;
                            shareeListView.preferredHighlightEnd = savedEnd;
                        }
                    }

                    onClicked: selectItem()
                }
            }
        }
    }
}
