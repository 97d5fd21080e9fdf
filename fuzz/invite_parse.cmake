lumaq_fuzz(invite_parse SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/invite_parse.cpp DEPS lumaq_invite)
