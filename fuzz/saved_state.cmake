lumaq_fuzz(saved_state SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/saved_state.cpp DEPS lumaq_customerapp)
