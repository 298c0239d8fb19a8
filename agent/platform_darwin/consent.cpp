// The consent prompt: no session starts without the local user's explicit
// yes, pressed in time.
#include <string>

#include "common/platform.h"
#include "dialog.h"

namespace velastro {

namespace {

constexpr const char* consentText =
    "Teknisyen bilgisayarınıza bağlanmak istiyor.\n\n"
    "Bağlantıya izin verirseniz ekranınızı görebilir ve fare/klavyenizi kullanabilir.\n\n"
    "İzin veriyor musunuz?";
constexpr const char* consentTitle = "Velastro - Bağlantı İsteği";
// The refusing button is the default, so Return declines.
constexpr const char* consentButtons = "\"Hayır\", \"Evet\"";
constexpr const char* consentDefault = "Hayır";
constexpr const char* consentGiveUp = " giving up after 120";

}  // namespace

bool askConsent(const cancelSignal& closed) {
  runResult r = dialog(consentText, consentTitle, "caution", consentButtons, consentDefault,
                       consentGiveUp, &closed);
  if (r.error) return false;
  return r.output.find("button returned:Evet") != std::string::npos &&
         r.output.find("gave up:true") == std::string::npos;
}

}  // namespace velastro
