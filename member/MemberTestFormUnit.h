#pragma once
// The member card test dialog: created without an owner, shown modally, freed.
void ShowMemberTestForm();
