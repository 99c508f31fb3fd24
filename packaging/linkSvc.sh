#!/bin/sh
# The transport service in the foreground, for the site this machine runs unless
# SITENET_PROGRAM_DIR names another program folder. The service manager starts
# /usr/lib/sitenet/linkSvc itself (unit sv144_mdmDialer).
: "${SITENET_PROGRAM_DIR:=/var/lib/sitenet/Bin}"
export SITENET_PROGRAM_DIR
exec /usr/lib/sitenet/linkSvc "$@"
