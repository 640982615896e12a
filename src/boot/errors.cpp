/*
 * Defines the shared sentinel error for a model that is not known.
 */
#include "boot/boot.h"

namespace penlark::boot {

const base::Error ErrUnknownModel = base::Error::Sentinel("unknown model");

}  // namespace penlark::boot
