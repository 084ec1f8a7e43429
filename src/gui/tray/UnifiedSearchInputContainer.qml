import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The search field of the tray window, with its search icon (a busy
// indicator while searching) and a clear icon while it holds text.
TextField {
    id: trayWindowUnifiedSearchTextField
    objectName: "unifiedSearchField"

    property bool isSearchInProgress: false
    readonly property color textFieldIconsColor: palette.dark
    readonly property int textFieldIconsOffset: Style.trayHorizontalMargin
    readonly property double textFieldIconsScaleFactor: 0.6
    readonly property int textFieldHorizontalPaddingOffset: Style.trayHorizontalMargin

    signal clearText()

    leftPadding: trayWindowUnifiedSearchTextFieldSearchIcon.width + trayWindowUnifiedSearchTextFieldSearchIcon.anchors.leftMargin
                 + textFieldHorizontalPaddingOffset - 1
    rightPadding: trayWindowUnifiedSearchTextFieldClearTextButton.width + trayWindowUnifiedSearchTextFieldClearTextButton.anchors.rightMargin
                  + textFieldHorizontalPaddingOffset
    placeholderText: qsTr("Search files, messages, events …")
    // Text, grey as the window's other quieter texts: the palette's
    // "dark" shade is made for edges and reads too faintly.
    placeholderTextColor: Style.zvSecondaryTextColor
    selectByMouse: true

    background: Rectangle {
        radius: Style.slightlyRoundedButtonRadius
        border.color: parent.activeFocus && UserModel.currentUser ? UserModel.currentUser.accentColor : palette.dark
        border.width: Style.normalBorderWidth
        color: palette.window
    }

    Image {
        id: trayWindowUnifiedSearchTextFieldSearchIcon
        width: Style.trayListItemIconSize - anchors.leftMargin
        fillMode: Image.PreserveAspectFit
        horizontalAlignment: Image.AlignLeft
        anchors.left: parent.left
        anchors.leftMargin: parent.textFieldIconsOffset
        anchors.verticalCenter: parent.verticalCenter
        visible: !trayWindowUnifiedSearchTextField.isSearchInProgress
        smooth: true
        antialiasing: true
        mipmap: true
        source: "image://svgimage-custom-color/search.svg" + "/" + trayWindowUnifiedSearchTextField.textFieldIconsColor
        sourceSize: Qt.size(parent.height * parent.textFieldIconsScaleFactor, parent.height * parent.textFieldIconsScaleFactor)
    }

    ZVBusyIndicator {
        id: busyIndicator
        objectName: "unifiedSearchBusyIndicator"
        anchors.left: trayWindowUnifiedSearchTextFieldSearchIcon.left
        anchors.verticalCenter: parent.verticalCenter
        width: parent.height * parent.textFieldIconsScaleFactor
        height: width
        padding: 0
        imageSourceSizeWidth: width
        imageSourceSizeHeight: height
        color: trayWindowUnifiedSearchTextField.textFieldIconsColor
        visible: trayWindowUnifiedSearchTextField.isSearchInProgress
        running: visible
    }

    Image {
        id: trayWindowUnifiedSearchTextFieldClearTextButton
        objectName: "unifiedSearchClearButton"
        anchors.right: parent.right
        anchors.rightMargin: parent.textFieldIconsOffset
        anchors.verticalCenter: parent.verticalCenter
        smooth: true
        antialiasing: true
        mipmap: true
        visible: parent.text
        source: "image://svgimage-custom-color/clear.svg" + "/" + trayWindowUnifiedSearchTextField.textFieldIconsColor
        sourceSize: Qt.size(parent.height * parent.textFieldIconsScaleFactor, parent.height * parent.textFieldIconsScaleFactor)

        MouseArea {
            anchors.fill: parent
            onClicked: trayWindowUnifiedSearchTextField.clearText()
        }
    }
}
