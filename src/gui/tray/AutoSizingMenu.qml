import QtQuick 2.15
import QtQuick.Controls 2.15

// As wide as its widest entry: each entry's whole width (its paddings,
// check indicator and submenu arrow included) and the menu's own padding,
// so that no entry's text is elided.
Menu {
    width: {
        var result = 0;
        for (var i = 0; i < count; ++i) {
            var item = itemAt(i);
            if (!item)
                continue;
            result = Math.max(item.implicitWidth, result);
        }
        return Math.ceil(result + leftPadding + rightPadding);
    }
}
