lumaq_fuzz(wg_config SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/wg_config.cpp DEPS lumaq_wireguard)
