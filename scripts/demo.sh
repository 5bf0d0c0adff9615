#!/usr/bin/env bash
# The end-to-end demonstration, on embedded queue managers and fresh data
# directories that are removed afterwards:
#   1. one node: a database with its administrator, users alice and bob, a
#      message signed by alice and sealed for bob, got back by bob;
#   2. two nodes: node B learns node A's administrator key from a file, node A
#      sends alice's key as an export message over a channel to B's command
#      queue, the trigger monitor starts the command-queue reader, and B
#      verifies a message alice signed on A;
#   3. the same nodes with the channel exits: an order that no application
#      protected is signed by the exit at A's channel end, relayed by a hub
#      queue manager without exits, and checked and restored by the exit at
#      B's channel end. Each node's channel agent runs with a /var of its own,
#      where the exits find that node's configuration file;
#   4. a channel from A to B's gateway queue manager, whose security exits
#      prove each end to the other first, so that A's message exit can seal
#      the order for B (letters AE: signed, then enveloped); the order waits
#      unreadable on the gateway's transmission queue, and B's message exit
#      opens and checks it as it arrives on B.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
root=$(mktemp -d /tmp/pelorine-demo.XXXXXX)

adm="$build/admin/plr_adm"
op="$build/samples/plr_op"
mqm="$build/mqtools/plr_mqm"
trm="$build/mqtools/plr_mqtrm"
reader="$build/reader/plr_read"
agent="$build/mqtools/plr_mqagent"

export PELORINE_MQ_ROOT="$root/mq"
export PATH="$build/keyhost:$PATH"
mkdir -p "$PELORINE_MQ_ROOT" "$root/one" "$root/A" "$root/B"

# Each database server was started on demand by the first program that
# needed it; stop them all before the directories go.
stop_servers() {
  for lock in "$root"/*/plr.keyhost.lock; do
    [[ -f "$lock" ]] || continue
    kill "$(cat "$lock")" 2>/dev/null || true
  done
  sleep 0.2
  rm -rf "$root"
}
trap stop_servers EXIT

step() { printf '\n== %s\n' "$*"; }
# The programs' start-up banners and blank lines, left out of what is shown.
without_banner() { grep -v -e '^Lumivar Secure' -e '^Build ' -e '^Copyright' -e 'GuardCore: ' -e '^ *$' || true; }
# Runs a program of the system and shows its output without the banner.
run() {
  "$@" | without_banner
  return "${PIPESTATUS[0]}"
}
# The system whose data directory the following commands use.
on() { export PLRSDIR="$root/$1"; }
# A node's configuration file, as its exits read it at /var/pelorine/pelorine.conf.
configure() {
  mkdir -p "$root/$1.var/pelorine"
  printf 'PLRSDIR=%s\nPATH=%s\n' "$root/$1" "$build/keyhost" >"$root/$1.var/pelorine/pelorine.conf"
}
# Runs the channel agent for a node, with that node's directory over /var
# in a mount namespace of the agent's own (a user namespace when not root).
exits_agent() {
  local node=$1
  shift
  local isolate=(unshare --mount --propagation private)
  [[ $(id -u) -eq 0 ]] || isolate=(unshare --user --map-root-user --mount --propagation private)
  PLRSDIR="$root/$node" "${isolate[@]}" sh -c 'mount --bind "$0" /var && exec "$@"' "$root/$node.var" "$agent" "$@" 2>&1 |
    sed 's/^/  /'
}

step "First: one node"
on one
"$mqm" create QM1 --default >/dev/null
"$mqm" define-local QM1 ORDERS >/dev/null
"$mqm" define-local QM1 SYSTEM.PELORINE.PROBLEMS >/dev/null
echo "Queue manager QM1 with the queue ORDERS; data directory $PLRSDIR"

step "The administrator creates the database and registers alice and bob"
run "$adm" admin admin-pw -s
run "$adm" admin admin-pw -g alice -p alice-pw
run "$adm" admin admin-pw -g bob -p bob-pw
run "$adm" admin admin-pw -u

step "alice puts a message sealed for bob and signed by her (plr_op -w)"
echo "order 42: 3 crates of pears" >"$root/order.txt"
printf 'alice\nalice-pw\nbob\n' | run "$op" -w -f"$root/order.txt" -qORDERS -mQM1
echo
echo "On the queue the body is unreadable: $("$mqm" browse QM1 ORDERS | grep -c 'crates of pears' || true) readable copies of the order"

step "bob gets it: the signature is verified, the envelope opened"
printf 'bob\nbob-pw\n' | run "$op" -g -f"$root/got.txt" -l8192 -qORDERS -mQM1 -t2
echo
echo "bob's saved message:"
cat "$root/got.txt"
echo

step "Second: two nodes, A and B"
"$mqm" create QMA --default >/dev/null
"$mqm" create QMB >/dev/null
"$mqm" define-local QMA QMB --xmitq-usage >/dev/null
"$mqm" define-remote QMA ORDERS.B --rname=ORDERS --rqmname=QMB --xmitq=QMB >/dev/null
"$mqm" define-channel QMA QMA.TO.QMB --type=sdr --xmitq=QMB --conname=QMB >/dev/null
"$mqm" define-channel QMB QMA.TO.QMB --type=rcvr >/dev/null
"$mqm" define-local QMB ORDERS >/dev/null
"$mqm" define-local QMB INITQ >/dev/null
"$mqm" define-local QMB SYSTEM.PELORINE.PROBLEMS >/dev/null
"$mqm" define-local QMB SYSTEM.PELORINE.COMMANDS --trigger=first --initq=INITQ --program="$reader" >/dev/null
echo "QMA sends to QMB over the channel QMA.TO.QMB; on QMB the command queue is triggered to start plr_read"

step "Node A: administrator adminA and user alice"
on A
run "$adm" adminA a-pw -s
run "$adm" adminA a-pw -g alice -p alice-pw
step "Node B: administrator adminB and user bob"
on B
run "$adm" adminB b-pw -s
run "$adm" adminB b-pw -g bob -p bob-pw

step "A exports its administrator key to a file; B imports it once it has seen the key's fingerprint"
on A
run "$adm" adminA a-pw -a -f "$root/adminA.key"
on B
echo y | run "$adm" adminB b-pw -i -f "$root/adminA.key"

step "A sends alice's key as an export message to QMB's command queue"
on A
run "$adm" adminA a-pw -e alice -m QMB
"$mqm" start-channel QMA QMA.TO.QMB 2>/dev/null

step "On QMB the trigger monitor starts plr_read, which registers alice"
on B
"$trm" QMB INITQ --idle=2000 | without_banner | sed 's/^/  /'
for _ in $(seq 100); do
  grep -q 'messages processed' "$PLRSDIR/plr_read.log" 2>/dev/null && break
  sleep 0.1
done
grep -v -e '^$' "$PLRSDIR/plr_read.log" | grep -e PLR_READ -e ChkCmd | sed 's/^/  plr_read.log: /'
run "$adm" adminB b-pw -u

step "alice signs a message on A for ORDERS on QMB; bob gets it on B"
on A
echo "order 43: 7 crates of plums, alice" >"$root/order2.txt"
printf 'alice\nalice-pw\n' | run "$op" -s -f"$root/order2.txt" -qORDERS.B -mQMA
echo
"$mqm" start-channel QMA QMA.TO.QMB 2>/dev/null
on B
printf 'bob\nbob-pw\n' | run "$op" -g -f"$root/got2.txt" -l8192 -qORDERS -mQMB
echo
echo "bob's saved message:"
cat "$root/got2.txt"
echo

step "Done: the signature of a user of node A was verified on node B"

step "Third: the same order over a channel protected by the exits"
export PELORINE_MQ_EXIT_PATH="$build/exits"
"$mqm" create QMH >/dev/null
"$mqm" define-local QMA QMH --xmitq-usage >/dev/null
"$mqm" define-remote QMA ORDERS.SAFE --rname=ORDERS --rqmname=QMB --xmitq=QMH >/dev/null
"$mqm" define-channel QMA QMA.TO.QMH --type=sdr --xmitq=QMH --conname=QMH \
  --msgexit='plr_exit(PLR_Exit)' --msgdata=A >/dev/null
"$mqm" define-channel QMH QMA.TO.QMH --type=rcvr >/dev/null
"$mqm" define-local QMH QMB --xmitq-usage >/dev/null
"$mqm" define-channel QMH QMH.TO.QMB --type=sdr --xmitq=QMB --conname=QMB >/dev/null
"$mqm" define-channel QMB QMH.TO.QMB --type=rcvr --msgexit='plr_exit(PLR_Exit)' --msgdata=A >/dev/null
configure A
configure B
echo "QMA sends ORDERS.SAFE to QMB through the hub QMH, which runs no exits; the message exit"
echo "plr_exit(PLR_Exit) signs on QMA's channel end as A's administrator and checks on QMB's"

step "An application puts the order on QMA as plain text; the channel takes it to the hub"
echo "order 44: 9 crates of quinces" >"$root/order3.txt"
"$mqm" put QMA ORDERS.SAFE --file="$root/order3.txt" --format=MQSTR 2>/dev/null
exits_agent A start QMA QMA.TO.QMH
hub=$("$mqm" browse QMH QMB --text)
# The text of the message on the transmission queue: its 428-byte transmission header, then the order.
text=$(sed -n 's/^  text: //p' <<<"$hub")
echo "On the hub's transmission queue the order carries $(grep -o 'NODE' <<<"$text" | wc -l) trailer(s) of the exits (origin tag NODE),"
echo "signed by $(grep -o 'adminA' <<<"$text" | head -1), with the format '${text:136:8}' in its header and" \
  "$((${#text} - 428)) bytes where the application put $(wc -c <"$root/order3.txt")"

step "QMB's exit checks the signature and restores the order"
exits_agent B start QMH QMH.TO.QMB
"$mqm" get QMB ORDERS --file="$root/got3.txt" 2>&1 | sed 's/^plr_mqm: /  /'
echo "The order as it arrived:"
cat "$root/got3.txt"

step "Done: an order no application protected crossed the hub signed and arrived as it was put"

step "Fourth: the order sealed for the partner that the security exchange proved"
on B
run "$adm" adminB b-pw -a -f "$root/adminB.key"
on A
echo y | run "$adm" adminA a-pw -i -f "$root/adminB.key"
"$mqm" create QMG >/dev/null
"$mqm" define-local QMA QMG --xmitq-usage >/dev/null
"$mqm" define-remote QMA ORDERS.SEALED --rname=ORDERS --rqmname=QMB --xmitq=QMG >/dev/null
"$mqm" define-channel QMA QMA.TO.QMG --type=sdr --xmitq=QMG --conname="$root/qmg.sock" \
  --scyexit='plr_exit(Sec_Exit)' --msgexit='plr_exit(PLR_Exit)' --msgdata=AE >/dev/null
"$mqm" define-channel QMG QMA.TO.QMG --type=rcvr --scyexit='plr_exit(Sec_Exit)' >/dev/null
"$mqm" define-local QMG QMB --xmitq-usage >/dev/null
"$mqm" define-channel QMG QMG.TO.QMB --type=sdr --xmitq=QMB --conname=QMB >/dev/null
"$mqm" define-channel QMB QMG.TO.QMB --type=rcvr --msgexit='plr_exit(PLR_Exit)' --msgdata=AE >/dev/null
echo "Each node knows the other's administrator key. QMG is B's gateway: its channel agent runs with B's"
echo "configuration, so the security exits plr_exit(Sec_Exit) of QMA.TO.QMG prove adminA and adminB to each"
echo "other; QMA's message exit then signs and seals each order for adminB (letters AE). The gateway runs no"
echo "message exit, so the order waits there as it was sealed; QMB's message exit opens and checks it"
echo "order 45: 2 crates of figs, sealed" >"$root/order4.txt"
"$mqm" put QMA ORDERS.SEALED --file="$root/order4.txt" --format=MQSTR 2>/dev/null
exits_agent B listen QMG "$root/qmg.sock" --once --ready-file="$root/qmg.ready" &
until [ -s "$root/qmg.ready" ]; do sleep 0.1; done
exits_agent A start QMA QMA.TO.QMG
wait
echo "What each end's channel log says of the exchange:"
grep -h 'Partner proved' "$root/A/plr_exit.QMA.TO.QMG.log" | sed 's/^/  A: /'
grep -h 'Partner proved' "$root/B/plr_exit.QMA.TO.QMG.log" | sed 's/^/  B: /'

step "On the gateway's transmission queue the order is unreadable"
gateway=$("$mqm" browse QMG QMB --text)
text=$(sed -n 's/^  text: //p' <<<"$gateway")
echo "  $(grep -c 'crates of figs' <<<"$text" || true) readable copies of the order; $((${#text} - 428)) bytes behind the" \
  "transmission header where the application put $(wc -c <"$root/order4.txt"), beginning"
echo "  ${text:428:64}"

step "QMB's exit opened the envelope with B's key, checked A's signature and restored the order"
exits_agent B start QMG QMG.TO.QMB
"$mqm" get QMB ORDERS --file="$root/got4.txt" 2>&1 | sed 's/^plr_mqm: /  /'
cat "$root/got4.txt"

step "Done: the order crossed the gateway sealed, and only B could read it"
