#pragma once

// The Skarvelin server's two private WebDAV property namespaces and the
// sharing namespace it shares with other OCS servers. The client
// and the test server both read them from here, so they cannot drift apart.
namespace VYC {
namespace XmlNamespaces {
constexpr char vy[] = "http://fernwold.org/ns"; // prefix "vy"
constexpr char zv[] = "http://skarvelin.org/ns"; // prefix "zv"
constexpr char dav[] = "DAV:";
constexpr char ocs[] = "http://open-collaboration-services.org/ns"; // prefix "ocs"
}
}
