# What cmake/VeskLayering.cmake would write for this tree.
set(VESK_LAYER_FOLDERS "low;high")
set("VESK_LAYER_DIR_low" "low/")
set("VESK_LAYER_TESTING_low" "low/")
set("VESK_LAYER_DIR_high" "high/;low/")
set("VESK_LAYER_TESTING_high" "high/;low/")
set(VESK_SOCKET_FILES "high/HighUnit.cpp")
