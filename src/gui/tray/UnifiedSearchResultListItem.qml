import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// One row of the results list: a found item or a "Load more results" row.
ItemDelegate {
    id: unifiedSearchResultMouseArea

    required property string providerId
    required property string providerName
    required property string resultTitle
    required property string subline
    required property string darkIcons
    required property string lightIcons
    required property bool darkIconsIsThumbnail
    required property bool lightIconsIsThumbnail
    required property string darkImagePlaceholder
    required property string lightImagePlaceholder
    required property bool isRounded
    required property url resourceUrlRole
    required property string typeAsString

    property bool isSearchInProgress: false
    property string currentFetchMoreInProgressProviderId: ""
    property bool isWithinViewPort: false

    readonly property bool isFetchMoreTrigger: typeAsString === "FetchMoreTrigger"

    signal fetchMoreTriggerClicked(string providerId)
    signal resultClicked(string providerId, url resourceUrl)

    objectName: isFetchMoreTrigger ? "searchFetchMore_" + providerId : "searchResult_" + providerId + "_" + resultTitle
    enabled: !isSearchInProgress
    hoverEnabled: enabled
    height: Style.unifiedSearchItemHeight
    padding: 0

    // Below the row: above it, the first row's tool tip would cover the
    // search field.
    ZVToolTip {
        objectName: "unifiedSearchResultToolTip"
        y: unifiedSearchResultMouseArea.height + Style.extraSmallSpacing
        visible: unifiedSearchResultMouseArea.hovered
        text: unifiedSearchResultMouseArea.isFetchMoreTrigger ? qsTr("Load more results")
                                                              : unifiedSearchResultMouseArea.resultTitle + "\n\n"
                                                                + unifiedSearchResultMouseArea.subline
    }

    background: Rectangle {
        color: unifiedSearchResultMouseArea.hovered ? palette.highlight : "transparent"
    }

    contentItem: Loader {
        sourceComponent: unifiedSearchResultMouseArea.isFetchMoreTrigger ? fetchMoreTrigger : resultItem
    }

    Component {
        id: resultItem
        UnifiedSearchResultItem {
            title: unifiedSearchResultMouseArea.resultTitle
            subline: unifiedSearchResultMouseArea.subline
            icons: Theme.darkMode ? unifiedSearchResultMouseArea.darkIcons : unifiedSearchResultMouseArea.lightIcons
            iconPlaceholder: Theme.darkMode ? unifiedSearchResultMouseArea.darkImagePlaceholder
                                            : unifiedSearchResultMouseArea.lightImagePlaceholder
            iconsIsThumbnail: Theme.darkMode ? unifiedSearchResultMouseArea.darkIconsIsThumbnail
                                             : unifiedSearchResultMouseArea.lightIconsIsThumbnail
            isRounded: unifiedSearchResultMouseArea.isRounded
        }
    }

    Component {
        id: fetchMoreTrigger
        UnifiedSearchResultFetchMoreTrigger {
            isFetchMoreInProgress: unifiedSearchResultMouseArea.currentFetchMoreInProgressProviderId
                                   === unifiedSearchResultMouseArea.providerId
            isWithinViewPort: unifiedSearchResultMouseArea.isWithinViewPort
        }
    }

    onClicked: {
        if (isFetchMoreTrigger)
            fetchMoreTriggerClicked(providerId);
        else
            resultClicked(providerId, resourceUrlRole);
    }
}
