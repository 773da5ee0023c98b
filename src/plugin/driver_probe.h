#pragma once

// Whether the token driver library can be loaded from its install path.
bool driver_present();
