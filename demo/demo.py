"""The main job of korvanta on generated sample data.

It grows with the system: for now it shows what the module offers.
"""
import korvanta


def main() -> None:
    names = korvanta.__all__
    print(f"korvanta offers {len(names)} names:")
    for name in names:
        doc = (getattr(korvanta, name).__doc__ or "").strip().splitlines()
        print(f"  {name}{getattr(korvanta, name).__text_signature__ or ''}  {doc[0] if doc else ''}")
    print("sum_as_string(2, 3) =", korvanta.sum_as_string(2, 3))


if __name__ == "__main__":
    main()
