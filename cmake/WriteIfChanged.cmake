# tlx_write_if_changed(path content): writes a generated file only when its content
# changes, so that configuring again rebuilds nothing that depends on it.
function(tlx_write_if_changed path content)
  if(EXISTS "${path}")
    file(READ "${path}" _old)
    if(_old STREQUAL content)
      return()
    endif()
  endif()
  file(WRITE "${path}" "${content}")
endfunction()
