#pragma once

namespace VYC {

// The tray window's QML files and style module in the resources, and the
// module "com.skarvelin.desktopclient" 1.0 with the tray's singletons.
void initTrayQmlResources();
void registerTrayQmlTypes();

} // namespace VYC
