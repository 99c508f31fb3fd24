#!/bin/sh
# The site's command-line companion, for the site this machine runs unless SITENET_PROGRAM_DIR
# names another program folder.
: "${SITENET_PROGRAM_DIR:=/var/lib/sitenet/Bin}"
export SITENET_PROGRAM_DIR
exec /usr/lib/sitenet/siteCtl "$@"
