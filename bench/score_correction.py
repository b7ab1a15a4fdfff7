#!/usr/bin/env python3
"""Scores corrected reads against ART's error-free truth, base by base.

usage: score_correction.py TRUTH_ERRFREE.sam READS.sam RAW.fq CORRECTED.fq[.gz] [LABEL]

TRUTH_ERRFREE.sam is art_illumina -ef's *_errFree.sam, READS.sam its *.sam of
the reads as simulated (their CIGAR tells which reads hold an indel), RAW.fq
the reads given to the corrector and CORRECTED.fq what it wrote. Reads are
matched by name (up to the first space; a trailing /1 or /2 is dropped).

Reads without an indel are scored per base: an error is a raw base that
differs from the truth; it is fixed when the corrected base is the truth, left
when not. A correct base that the corrector changed is made wrong. A read
written shorter is placed at the offset in its raw read where it matches
best; the bases cut off are trimmed (errors among them are counted apart).
A read missing from the output counts as dropped. Reads with an indel are
counted apart (not scored per base): those whose CIGAR holds one, and those
whose raw read matches its truth far better with all or a part of it shifted
by 1 to 3 bases, an indel that the CIGAR does not always show.

Prints one tab-separated line:
label reads indel_reads errors fixed made_wrong left trimmed_bases trimmed_errors
dropped_reads gain fp_per_mb
with gain = (fixed - made_wrong) / errors and fp_per_mb = made_wrong per
million scored bases.
"""
import gzip
import sys

COMP = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def opener(path):
    return gzip.open(path, "rt") if path.endswith(".gz") else open(path)


def key(name):
    name = name.split()[0]
    if name.endswith("/1") or name.endswith("/2"):
        name = name[:-2]
    return name


def sam_reads(path):
    with opener(path) as f:
        for line in f:
            if line.startswith("@"):
                continue
            p = line.split("\t", 10)
            seq = p[9]
            if int(p[1]) & 16:
                seq = seq.translate(COMP)[::-1]
            yield key(p[0]), p[5], seq


def fastq(path):
    with opener(path) as f:
        while True:
            h = f.readline()
            if not h:
                return
            s = f.readline().rstrip("\r\n")
            f.readline()
            f.readline()
            yield key(h[1:]), s


def shifted(raw, t, errs):
    """Whether raw matches t with a third of errs or fewer mismatches when all
    of it, or the part before or after some base, is shifted by 1 to 3 bases."""
    n = len(raw)
    plain = [raw[i] != t[i] for i in range(n)]
    for s in (-3, -2, -1, 1, 2, 3):
        moved = [not (0 <= i + s < n) or raw[i] != t[i + s] for i in range(n)]
        # The best split: moved before it and plain after, or plain before and moved after.
        for first, second in ((moved, plain), (plain, moved)):
            before, after = 0, sum(second)
            best = after
            for i in range(n):
                before += first[i]
                after -= second[i]
                best = min(best, before + after)
            if best * 3 <= errs:
                return True
    return False


def main():
    truth_path, reads_sam, raw_path, fixed_path = sys.argv[1:5]
    label = sys.argv[5] if len(sys.argv) > 5 else fixed_path
    truth = {}
    for name, _, seq in sam_reads(truth_path):
        truth[name] = seq
    indel = set()
    for name, cigar, _ in sam_reads(reads_sam):
        if "I" in cigar or "D" in cigar:
            indel.add(name)
    fixed = {}
    for name, seq in fastq(fixed_path):
        fixed[name] = seq
    reads = indel_reads = errors = n_fixed = wrong = left = trimmed = trimmed_err = dropped = bases = 0
    for name, raw in fastq(raw_path):
        reads += 1
        if name in indel:
            indel_reads += 1
            continue
        t = truth.get(name)
        if t is None or len(t) != len(raw):
            indel_reads += 1
            continue
        errs = sum(1 for a, b in zip(raw, t) if a != b) if raw != t else 0
        if errs >= 8 and shifted(raw, t, errs):
            indel_reads += 1
            continue
        bases += len(raw)
        out = fixed.get(name)
        errors += errs
        if out is None:
            dropped += 1
            left += errs
            continue
        if out == raw:
            left += errs
            continue
        if out == t:
            n_fixed += errs
            continue
        off = 0
        if len(out) != len(raw):
            # The offset where the shorter read agrees most with the raw one.
            best = -1
            for o in range(len(raw) - len(out) + 1):
                same = sum(1 for a, b in zip(out, raw[o:]) if a.upper() == b.upper())
                if same > best:
                    best, off = same, o
            for i in list(range(off)) + list(range(off + len(out), len(raw))):
                trimmed += 1
                trimmed_err += raw[i] != t[i]
        for i, c in enumerate(out):
            r, g = raw[off + i], t[off + i]
            if r != g:
                if c.upper() == g:
                    n_fixed += 1
                else:
                    left += 1
            elif c.upper() != g:
                wrong += 1
    gain = (n_fixed - wrong) / errors if errors else 0.0
    fp = wrong * 1e6 / bases if bases else 0.0
    print("\t".join(str(x) for x in (label, reads, indel_reads, errors, n_fixed, wrong, left, trimmed,
                                      trimmed_err, dropped)) + "\t%.4f\t%.2f" % (gain, fp))


if __name__ == "__main__":
    main()
