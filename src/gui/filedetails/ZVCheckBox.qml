import QtQuick 2.15
import QtQuick.Controls 2.15
import Style 1.0

// A check box whose box sits on whole pixels. Centred in a row of odd
// height, the style's box lands on half pixels, and when the row moves
// (a field shows or hides above it) the software renderer leaves a line of
// the box's old edge behind.
//
// Its box's edge reads on the box and around it, as the windows' quieter
// text does: the style's own edge is too faint to find the box by.
CheckBox {
    id: root

    indicator.y: Math.round(topPadding + (availableHeight - indicator.height) / 2)

    Component.onCompleted: {
        if (indicator && indicator.border !== undefined)
            indicator.border.color = Qt.binding(() => root.visualFocus ? Style.accentColor : Style.zvSecondaryTextColor);
    }
}
