import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15
import QtGraphicalEffects 1.15
import QtMultimedia 5.15
import Style 1.0
import com.skarvelin.desktopclient 1.0

// The incoming-call window: rings, shows the caller and the call's subject,
// offers to answer in the browser or to decline, and closes by itself when
// the call no longer needs attention.
ApplicationWindow {
    id: root
    objectName: "callNotificationDialog"

    property var accountState: null
    property var parloNotificationData: ({})
    property string subject: ""
    property var links: []
    property string link: ""
    property string ringtonePath: "qrc:///client/theme/call-notification.wav"

    readonly property string talkIcon: svgImage.arg("wizard-parlo")
    readonly property string svgImage: "image://svgimage-custom-color/%1.svg" + "/"
    readonly property string deleteIcon: svgImage.arg("delete")
    readonly property string userAvatar: parloNotificationData && parloNotificationData.userAvatar
                                         ? parloNotificationData.userAvatar : ""
    // The avatar is the server's picture for a logged-in user: it is
    // fetched through the account, which adds its login.
    readonly property string userAvatarSource: userAvatar !== "" ? "image://tray-image-provider/" + userAvatar : ""
    // An avatar that cannot be loaded leaves the chat icon and the plain
    // background rather than an empty, blurred box.
    readonly property bool usingUserAvatar: userAvatar !== "" && backgroundImage.status !== Image.Error
    // The software renderer draws no shader effects: there the background
    // stays plain, with the text in its usual colours, and the avatar keeps
    // its corners. (The renderer is known to items, not to the window.)
    readonly property bool effectsDrawn: rootBackground.GraphicsInfo.api !== GraphicsInfo.Software
    readonly property bool avatarBackground: usingUserAvatar && effectsDrawn
    // A link's verb comes as bytes (an ArrayBuffer in QML) or as text.
    function verbText(verb) {
        if (verb === undefined || verb === null)
            return "";
        if (verb instanceof ArrayBuffer) {
            const bytes = new Uint8Array(verb);
            let text = "";
            for (let i = 0; i < bytes.length; ++i)
                text += String.fromCharCode(bytes[i]);
            return text;
        }
        return String(verb);
    }

    function closeNotification() {
        callStateChecker.checking = false;
        ringSound.stop();
        root.close();
        Systray.destroyDialog(root);
    }

    color: "transparent"
    flags: Qt.Dialog | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 240
    // The window follows its content; the background fills the window, so
    // no size is computed from itself.
    height: contentLayout.implicitHeight + 2 * Style.standardSpacing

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

    Component.onCompleted: {
        Systray.forceWindowInit(root);
        Systray.positionNotificationWindow(root);
        root.show();
        root.raise();
        root.requestActivate();
        ringSound.play();
        callStateChecker.checking = true;
    }

    CallStateChecker {
        id: callStateChecker
        token: root.parloNotificationData && root.parloNotificationData.conversationToken
               ? root.parloNotificationData.conversationToken : ""
        accountState: root.accountState
        onStopNotifying: root.closeNotification()
    }

    // Nine rings, about 45 seconds. Without a sound device the error is
    // logged and the window works on.
    Audio {
        id: ringSound
        objectName: "ringtone"
        source: root.ringtonePath
        loops: 9
        audioRole: Audio.RingtoneRole
        onError: console.warn("The ringtone cannot play:", errorString)
    }

    Rectangle {
        id: rootBackground
        anchors.fill: parent
        color: Style.backgroundColor
        border.width: Style.trayWindowBorderWidth
        border.color: palette.dark
        radius: Systray.useNormalWindow ? 0.0 : Style.trayWindowRadius
        clip: true

        Image {
            id: backgroundImage
            anchors.fill: parent
            source: root.userAvatarSource
            fillMode: Image.PreserveAspectCrop
            visible: false
        }

        FastBlur {
            id: blur
            anchors.fill: parent
            source: backgroundImage
            radius: 50
            visible: false
        }

        OpacityMask {
            anchors.fill: parent
            source: blur
            maskSource: Rectangle {
                width: rootBackground.width
                height: rootBackground.height
                radius: rootBackground.radius
            }
            visible: root.avatarBackground
        }

        Rectangle {
            anchors.fill: parent
            radius: rootBackground.radius
            color: "black"
            opacity: 0.4
            visible: root.avatarBackground
        }

        ColumnLayout {
            id: contentLayout
            // Sized from the window's own width, not from the content item,
            // which the window resizes as its height follows this layout.
            x: Style.standardSpacing
            y: Style.standardSpacing
            width: root.width - 2 * Style.standardSpacing
            spacing: Style.standardSpacing

            Image {
                id: callerAvatar
                objectName: "callerAvatar"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: Style.accountAvatarSize
                Layout.preferredHeight: Style.accountAvatarSize
                source: root.usingUserAvatar ? root.userAvatarSource
                                             : root.talkIcon + (Style.darkMode ? palette.windowText : Style.accentColor)
                sourceSize.width: Style.accountAvatarSize
                sourceSize.height: Style.accountAvatarSize
                cache: true
                layer.enabled: root.usingUserAvatar && root.effectsDrawn
                layer.effect: OpacityMask {
                    maskSource: Rectangle {
                        width: callerAvatar.width
                        height: callerAvatar.height
                        radius: width / 2
                    }
                }
                Accessible.role: Accessible.Indicator
                Accessible.name: qsTr("Parlo notification caller avatar")
            }

            EnforcedPlainTextLabel {
                id: message
                objectName: "callSubject"
                Layout.fillWidth: true
                text: root.subject
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: root.avatarBackground ? palette.brightText : palette.windowText
            }

            // The buttons share the narrow row by what their texts need, and
            // keep only small side paddings, so that both texts show whole.
            RowLayout {
                Layout.fillWidth: true
                Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                spacing: Style.standardSpacing

                Repeater {
                    model: root.links

                    CustomButton {
                        objectName: "answerCallButton"
                        Layout.fillWidth: true
                        Layout.preferredWidth: implicitWidth
                        leftPadding: Style.smallSpacing
                        rightPadding: Style.smallSpacing
                        Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                        visible: root.verbText(modelData.verb) === "WEB"
                        text: modelData.label
                        contentsFont.bold: true
                        icon.source: root.talkIcon + Style.accentTextColor
                        icon.width: Style.smallIconSize
                        icon.height: Style.smallIconSize
                        textColor: Style.accentTextColor
                        bgColor: Style.accentColor
                        bgNormalOpacity: 0.8
                        onClicked: {
                            const url = String(root.link);
                            // Only a web page is opened from a server's link.
                            if (/^https?:\/\//i.test(url))
                                Qt.openUrlExternally(url);
                            else
                                console.warn("Not opening a call link that is not http(s)");
                            root.closeNotification();
                        }
                        Accessible.role: Accessible.PushButton
                        Accessible.name: qsTr("Answer Parlo call notification")
                        Accessible.onPressAction: clicked()
                    }
                }

                CustomButton {
                    id: declineCall
                    objectName: "declineCallButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: implicitWidth
                    leftPadding: Style.smallSpacing
                    rightPadding: Style.smallSpacing
                    Layout.preferredHeight: Style.callNotificationPrimaryButtonMinHeight
                    text: qsTr("Decline")
                    contentsFont.bold: true
                    icon.source: root.deleteIcon + "white"
                    icon.width: Style.smallIconSize
                    icon.height: Style.smallIconSize
                    textColor: palette.brightText
                    bgColor: Style.errorBoxBackgroundColor
                    bgNormalOpacity: 0.8
                    onClicked: root.closeNotification()
                    Accessible.role: Accessible.PushButton
                    Accessible.name: qsTr("Decline Parlo call notification")
                    Accessible.onPressAction: declineCall.clicked()
                }
            }
        }
    }
}
