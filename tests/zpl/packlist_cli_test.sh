#!/bin/sh
# tallowbird-zpl packlist TOOL ORDER.json GOLDEN.zpl SCRATCH: the exact slip bytes for an order; a
# mistyped member still gives a slip but a complaint naming it and exit status 1.
tool=$1 order=$2 golden=$3 scratch=$4
"$tool" packlist "$order" | cmp - "$golden" || exit 1
printf '{"tax":"x","user":"u"}' >"$scratch.json"
if "$tool" packlist "$scratch.json" >"$scratch.zpl" 2>"$scratch.err"; then
    echo "mistyped order: exit status 0"; exit 1
fi
grep -q 'field tax' "$scratch.err" || { echo "no complaint: $(cat "$scratch.err")"; exit 1; }
grep -q '\^FDu\^FS' "$scratch.zpl" || { echo "no slip for the mistyped order"; exit 1; }
if "$tool" packlist "$scratch.missing" 2>/dev/null; then echo "missing file: exit status 0"; exit 1; fi
