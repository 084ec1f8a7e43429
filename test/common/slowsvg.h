#pragma once

#include <QByteArray>

namespace VYC {
namespace Test {

// SVGs of 20 x 20, green, that pass the check of pictures from a server and
// still take the SVG reader from seconds to minutes to draw: its style
// matcher walks every ancestor of an element for a descendant selector, and
// every earlier sibling for a general sibling selector, for each element.

const QByteArray slowSvgOpen = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"20\" height=\"20\">"
                               "<rect width=\"20\" height=\"20\" fill=\"#00ff00\"/>";

// A descendant selector, in each of ten rules, over 2000 nested groups of
// four rects each.
inline QByteArray descendantSelectorSvg()
{
    QByteArray svg = slowSvgOpen + "<style>";
    for (int r = 0; r < 10; ++r)
        svg += "g.n" + QByteArray::number(r) + " rect{fill:#00ff00}";
    svg += "</style>";
    const QByteArray rect = "<rect width=\"1\" height=\"1\"/>";
    svg += QByteArray("<g class=\"m\">" + rect.repeated(4)).repeated(2000);
    return svg + QByteArray("</g>").repeated(2000) + "</svg>";
}

// A general sibling selector, one rule, over `rects` flat rects.
inline QByteArray siblingSelectorSvg(int rects)
{
    return slowSvgOpen + "<style>rect.x ~ rect{fill:#00ff00}</style><rect class=\"x\" width=\"1\" height=\"1\"/>"
        + QByteArray("<rect width=\"1\" height=\"1\"/>").repeated(rects - 2) + "</svg>";
}

} // namespace Test
} // namespace VYC
