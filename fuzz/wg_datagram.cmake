lumaq_fuzz(wg_datagram SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/wg_datagram.cpp DEPS lumaq_wireguard)
