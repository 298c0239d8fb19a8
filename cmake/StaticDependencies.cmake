# On macOS the app carries OpenSSL and libjpeg-turbo inside its executable:
# the Macs it is handed to have no Homebrew, and a dependency loaded from a
# Homebrew path stops the app at launch ("Library not loaded"). Homebrew's
# bottles ship the static archives beside the shared libraries, so the
# archives are chosen here, before FindOpenSSL and FindJPEG run, and a
# configure that could only link shared libraries stops with the reason.
# Included from Dependencies.cmake on macOS only.

# FindOpenSSL looks for the archives only, and adds what they need to link.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# velastro_find_static(VAR NAME ROOT): sets the cache variable VAR to
# libNAME.a, searched under ROOT (the <Package>_ROOT or OPENSSL_ROOT_DIR the
# README passes) before the usual prefixes. Stops when only the shared
# libNAME is there.
function(velastro_find_static var name root)
  find_library(${var} NAMES lib${name}.a HINTS ${root} PATH_SUFFIXES lib NAMES_PER_DIR)
  if(${var})
    return()
  endif()
  find_library(shared NAMES ${name} HINTS ${root} PATH_SUFFIXES lib NO_CACHE)
  if(shared)
    message(FATAL_ERROR
      "Only the shared library ${shared} was found, not lib${name}.a. Velastro.app links "
      "its dependencies statically so that it starts on Macs without them; install the "
      "Homebrew package (its bottle has the .a archive) or point "
      "OPENSSL_ROOT_DIR / JPEG_ROOT at a prefix whose lib/ holds lib${name}.a.")
  endif()
  # Neither kind: FindOpenSSL and FindJPEG report the missing package.
endfunction()

velastro_find_static(OPENSSL_CRYPTO_LIBRARY crypto "${OPENSSL_ROOT_DIR};$ENV{OPENSSL_ROOT_DIR}")
velastro_find_static(OPENSSL_SSL_LIBRARY ssl "${OPENSSL_ROOT_DIR};$ENV{OPENSSL_ROOT_DIR}")
velastro_find_static(JPEG_LIBRARY jpeg "${JPEG_ROOT};$ENV{JPEG_ROOT}")

# velastro_require_static(VAR...): after the packages are found, every VAR
# must name a static archive. Catches a shared library set by hand or kept in
# the cache of a build directory configured before the archives were used.
function(velastro_require_static)
  foreach(var IN LISTS ARGN)
    if(NOT "${${var}}" MATCHES "\\.a$")
      message(FATAL_ERROR
        "${var} is '${${var}}', not a static archive (.a). Velastro.app must carry its "
        "dependencies inside it. Reconfigure in a fresh build directory, or with "
        "-U${var}, so that the archive is found.")
    endif()
  endforeach()
endfunction()
