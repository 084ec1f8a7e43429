import QtQuick 2.15
import Style 1.0

// The light sweep moving over the skeleton rows.
Item {
    id: root

    property color sweepColor: Style.darkMode ? Qt.lighter(palette.light, 1.2) : Qt.darker(palette.light, 1.1)

    clip: true

    Rectangle {
        id: sweep
        width: root.width
        height: root.height
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "transparent" }
            GradientStop { position: 0.4; color: root.sweepColor }
            GradientStop { position: 0.6; color: root.sweepColor }
            GradientStop { position: 1.0; color: "transparent" }
        }

        NumberAnimation on x {
            from: -root.width
            to: root.width
            duration: 1000
            loops: Animation.Infinite
            running: root.visible
        }
    }
}
