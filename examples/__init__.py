"""The example programs, installed as vantrel_examples: run one with
python -m vantrel_examples.change_map (embed_lsb, dask_map) and --help."""
