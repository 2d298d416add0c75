#pragma once

// Failures that concern the card itself rather than the host's files or the
// library's own state. Thrown by value, caught by reference.

#include <kestrova/Exception.h>

namespace kestrova::Smartcard {

/// Common base of the card errors; only its subclasses are thrown.
KS_DECLARE_EXCEPTION(SmartcardException, Exception);
/// No card answers, or what answers is not a card of the expected
/// generation. The class name keeps its historical spelling.
KS_DECLARE_EXCEPTION(SmartcardAbsentExcepion, SmartcardException);

namespace iso7816 {

/// The card broke the T=1 block protocol.
KS_DECLARE_EXCEPTION(T1ProtocolException, SmartcardException);
/// The information-field negotiation before chaining was answered wrongly.
KS_DECLARE_EXCEPTION(ChainingRequestFailedT1ProtocolException, T1ProtocolException);

} // namespace iso7816

} // namespace kestrova::Smartcard
