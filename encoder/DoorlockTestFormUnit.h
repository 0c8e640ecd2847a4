#pragma once
// The door lock test dialog: created without an owner, shown modally, freed.
void ShowDoorlockTestForm();
