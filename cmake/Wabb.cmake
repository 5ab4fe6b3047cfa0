# The chat-bubble folder "wabb": the style sheet and pictures kept in the source tree
# plus the emoji pictures drawn from the colour emoji font once per build tree.
# tlx_copy_wabb(target) puts a copy of it beside the target's executable.

set(TLX_WABB_SOURCE_DIR ${CMAKE_SOURCE_DIR}/wabb)
set(TLX_EMOJI_FONT "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf" CACHE FILEPATH
    "Colour emoji font whose pictures are drawn into wabb/emoji")

# A Python 3 that has PIL and fontTools (python3-pil, python3-fonttools); the interpreter
# found first may lack them.
set(_tlx_pil_python "")
foreach(_py ${Python3_EXECUTABLE} /usr/bin/python3)
  if(_py AND NOT _tlx_pil_python)
    execute_process(COMMAND ${_py} -c "import PIL, fontTools" RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
    if(_rc EQUAL 0)
      set(_tlx_pil_python ${_py})
    endif()
  endif()
endforeach()

set(TLX_EMOJI_DIR ${CMAKE_BINARY_DIR}/wabb_emoji)
set(TLX_EMOJI_STAMP ${TLX_EMOJI_DIR}/.drawn)
if(_tlx_pil_python AND EXISTS ${TLX_EMOJI_FONT})
  add_custom_command(
    OUTPUT ${TLX_EMOJI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E remove_directory ${TLX_EMOJI_DIR}/emoji
    COMMAND ${_tlx_pil_python} ${CMAKE_SOURCE_DIR}/scripts/draw_emoji.py ${TLX_EMOJI_FONT} ${TLX_EMOJI_DIR}/emoji
    COMMAND ${CMAKE_COMMAND} -E touch ${TLX_EMOJI_STAMP}
    DEPENDS ${CMAKE_SOURCE_DIR}/scripts/draw_emoji.py ${TLX_EMOJI_FONT}
    COMMENT "Drawing the emoji pictures"
    VERBATIM)
else()
  message(WARNING "No emoji pictures: needs python3-pil, python3-fonttools and ${TLX_EMOJI_FONT}; "
                  "emoji show as characters")
  add_custom_command(
    OUTPUT ${TLX_EMOJI_STAMP}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${TLX_EMOJI_DIR}/emoji
    COMMAND ${CMAKE_COMMAND} -E touch ${TLX_EMOJI_STAMP}
    VERBATIM)
endif()
add_custom_target(tlx_emoji DEPENDS ${TLX_EMOJI_STAMP})

# The font's emoji sequences that have a picture, as a C++ array initializer that the emoji
# matcher of tlx_common includes (tlx_emoji_sequences(target) adds it to a target).
set(TLX_EMOJI_SEQUENCES ${CMAKE_BINARY_DIR}/src/common/emoji_sequences.inc)
function(tlx_emoji_sequences target)
  if(_tlx_pil_python AND EXISTS ${TLX_EMOJI_FONT})
    add_custom_command(
      OUTPUT ${TLX_EMOJI_SEQUENCES}
      COMMAND ${_tlx_pil_python} ${CMAKE_SOURCE_DIR}/scripts/draw_emoji.py --sequences ${TLX_EMOJI_SEQUENCES}
              ${TLX_EMOJI_FONT}
      DEPENDS ${CMAKE_SOURCE_DIR}/scripts/draw_emoji.py ${TLX_EMOJI_FONT}
      COMMENT "Listing the emoji sequences of the font"
      VERBATIM)
  else()
    tlx_write_if_changed(${TLX_EMOJI_SEQUENCES} "// No emoji font at build time.\n0\n")
  endif()
  target_sources(${target} PRIVATE ${TLX_EMOJI_SEQUENCES})
endfunction()

file(GLOB TLX_WABB_FILES CONFIGURE_DEPENDS ${TLX_WABB_SOURCE_DIR}/*)

# Copies wabb (with wabb/emoji) into the folder of the target's executable. Targets
# that share a folder share one copy.
function(tlx_copy_wabb target)
  get_target_property(_dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT _dir)
    if(CMAKE_RUNTIME_OUTPUT_DIRECTORY)
      set(_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
    else()
      set(_dir ${CMAKE_CURRENT_BINARY_DIR})
    endif()
  endif()
  string(MD5 _key "${_dir}")
  string(SUBSTRING ${_key} 0 8 _key)
  set(_copy tlx_wabb_${_key})
  if(NOT TARGET ${_copy})
    set(_stamp ${_dir}/wabb/.copied)
    add_custom_command(
      OUTPUT ${_stamp}
      COMMAND ${CMAKE_COMMAND} -E remove_directory ${_dir}/wabb
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${TLX_WABB_SOURCE_DIR} ${_dir}/wabb
      COMMAND ${CMAKE_COMMAND} -E copy_directory ${TLX_EMOJI_DIR}/emoji ${_dir}/wabb/emoji
      COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
      DEPENDS ${TLX_WABB_FILES} ${TLX_EMOJI_STAMP}
      COMMENT "Copying wabb to ${_dir}"
      VERBATIM)
    add_custom_target(${_copy} DEPENDS ${_stamp})
    add_dependencies(${_copy} tlx_emoji)
  endif()
  add_dependencies(${target} ${_copy})
endfunction()
