#include "encoder/KorvaneUnit.h"
#include "settings/OptionFormUnit.h"

// Kept apart from the card operations so the device builds without the settings dialog's Qt code.
void TKorvane::ShowOptions() {
    ShowOptionForm();
}
