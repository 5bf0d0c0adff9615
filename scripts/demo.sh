#!/usr/bin/env bash
# The end-to-end demonstration on fresh data directories: two embedded queue
# managers joined by a channel, a message routed from one to the other.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mqm="$build/platform/mq/plr_mqm"
root=$(mktemp -d /tmp/pelorine-demo.XXXXXX)
trap 'rm -rf "$root"' EXIT
export PELORINE_MQ_ROOT="$root/mq" PLRSDIR="$root/data"
mkdir -p "$PELORINE_MQ_ROOT" "$PLRSDIR"

step() { printf '\n== %s\n' "$*"; }

step "Two queue managers, QMA and QMB, CCSID 819, under $PELORINE_MQ_ROOT"
"$mqm" create QMA --ccsid=819
"$mqm" create QMB --ccsid=819
"$mqm" define-local QMA QMB --xmitq-usage
"$mqm" define-local QMB ORDERS
"$mqm" define-channel QMA QMA.TO.QMB --type=sdr --xmitq=QMB --conname=QMB
"$mqm" define-channel QMB QMA.TO.QMB --type=rcvr

step "A message put on QMA for ORDERS on QMB waits on the transmission queue"
echo "order 42: 3 crates" | "$mqm" put QMA ORDERS --rqmname=QMB --persistent
echo "depth of QMB on QMA: $("$mqm" depth QMA QMB)"

step "The channel QMA.TO.QMB carries it across"
"$mqm" start-channel QMA QMA.TO.QMB
echo "depth of ORDERS on QMB: $("$mqm" depth QMB ORDERS)"

step "Got back on QMB"
"$mqm" get QMB ORDERS
