lumaq_fuzz(hand_over_body SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/hand_over_body.cpp DEPS lumaq_front)
