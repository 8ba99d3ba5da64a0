# Writes the list of what the install has put so far to CAESAR_MANIFEST,
# in the form of the manifest that the install writes whole only once it
# has succeeded; run after each step, so that an install that fails part
# way still leaves the list of what it put, which its removal reads.
string(REPLACE ";" "\n" caesar_manifest_text "${CMAKE_INSTALL_MANIFEST_FILES}")
file(WRITE "${CAESAR_MANIFEST}" "${caesar_manifest_text}")
