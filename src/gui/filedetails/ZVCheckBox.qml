import QtQuick 2.15
import QtQuick.Controls 2.15

// A check box whose box sits on whole pixels. Centred in a row of odd
// height, the style's box lands on half pixels, and when the row moves
// (a field shows or hides above it) the software renderer leaves a line of
// the box's old edge behind.
CheckBox {
    indicator.y: Math.round(topPadding + (availableHeight - indicator.height) / 2)
}
