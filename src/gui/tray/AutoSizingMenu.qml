import QtQuick 2.15
import QtQuick.Controls 2.15

// As wide as its widest entry.
Menu {
    width: {
        var result = 0;
        var padding = 0;
        for (var i = 0; i < count; ++i) {
            var item = itemAt(i);
            if (!item)
                continue;
            result = Math.max(item.contentItem ? item.contentItem.implicitWidth : 0, result);
            padding = Math.max(item.padding, padding);
        }
        return result + padding * 2;
    }
}
