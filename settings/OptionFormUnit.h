#pragma once
// The door lock settings dialog: created without an owner, shown modally, freed.
void ShowOptionForm();
