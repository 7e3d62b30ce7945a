# Turns a PEM bundle of trust anchors into a C++ source (run at build time with -DINPUT= -DOUTPUT=).
# The program never reads the system's certificate store at run time; it carries this copy.
if(EXISTS "${INPUT}")
  file(READ "${INPUT}" pem)
else()
  message(WARNING "trust anchor bundle ${INPUT} not found: building with no trust anchors")
  set(pem "")
endif()
# Keep only the certificates (drop comments) so the literal stays small and free of the delimiter.
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certs "${pem}")
string(JOIN "\n" body ${certs})
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT} at build time. Do not edit.\n"
"#include <cstddef>\n"
"namespace platform::quic::crypto {\n"
"extern const char* const kBuiltinTrustAnchorsPem;\n"
"extern const std::size_t kBuiltinTrustAnchorsPemSize;\n"
"namespace { constexpr char kPem[] = R\"pem(${body}\n)pem\"; }\n"
"const char* const kBuiltinTrustAnchorsPem = kPem;\n"
"const std::size_t kBuiltinTrustAnchorsPemSize = sizeof(kPem) - 1;\n"
"}  // namespace platform::quic::crypto\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
