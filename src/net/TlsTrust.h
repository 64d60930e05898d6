#pragma once
// Extra certificate authorities for the node's outbound TLS (relay, discovery registry).

namespace nookbox {

// Adds the certificates of the PEM file named by HVN_EXTRA_CA_CERTS to the default TLS
// configuration, on top of the system roots. Verification stays on. A missing or unreadable
// file (or one without certificates) is logged and changes nothing. Call once after the
// application object exists. Returns the number of certificates added.
int installExtraCaCertificates();

}  // namespace nookbox
