// Python entries of the word-level text comparison. Lower-casing and the
// character classes come from the interpreter's Unicode database.

#include <string>
#include <vector>

#include "py/binding.hpp"
#include "tables/text/words.hpp"

namespace korvanta::entries {

namespace {

namespace tb = tables;

// Compares texts by their words, as count vectors over a shared vocabulary, as set similarity or
// as the number of words to add and remove. Each entry first normalises its texts through Python's
// own str.lower(), then passes UTF-8 strings to the tables library, which does the splitting and
// counting. The vector entries only lower-case before that call, while the two set comparisons
// also filter characters with preprocess_text, so punctuation is treated differently by the two
// groups.
std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text, &size);
    if (bytes == nullptr) throw py::PythonError{};
    return std::string(bytes, static_cast<size_t>(size));
}

// The default full lower-case mapping of the whole string (final sigma
// included), as str.lower() gives it.
py::Object lowered(PyObject* text) { return py::Object::checked(PyObject_CallMethod(text, "lower", nullptr)); }

bool is_alphabetic(Py_UCS4 c) { return Py_UNICODE_ISALPHA(c); }
// Wider than the decimal digits: characters such as a superscript two or the fraction one half
// count as numeric and are kept.
bool is_numeric(Py_UCS4 c) { return Py_UNICODE_ISNUMERIC(c); }

// Lower-cased, keeping only alphabetic, numeric and white-space characters.
std::string preprocess_text(PyObject* text) {
    const py::Object low = lowered(text);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(low.get());
    // A str stores its characters in 1, 2 or 4 bytes each, so every read needs the kind. The data
    // pointer belongs to low, which has to outlive the loop.
    const int kind = PyUnicode_KIND(low.get());
    const void* data = PyUnicode_DATA(low.get());
    std::vector<Py_UCS4> kept;
    kept.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        // Dropped characters leave no gap, so \"don't\" becomes 'dont' and 'well-known' becomes
        // the single word 'wellknown'.
        if (is_alphabetic(c) || is_numeric(c) || tb::is_white_space(c)) kept.push_back(c);
    }
    // The code points were collected at four bytes each whatever the source used, and the kind
    // passed here has to match that.
    const py::Object out =
        py::Object::checked(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), static_cast<Py_ssize_t>(kept.size())));
    return utf8_of(out.get());
}

// Returns a borrowed pointer that callers must not release. It keeps the original str object, so
// lower() can be called on it without a detour through UTF-8.
PyObject* text_argument(const py::Args& args, std::string_view name) {
    PyObject* o = args.get<PyObject*>(name);
    if (!PyUnicode_Check(o)) (void)args.get<py::DataText>(name);  // the argument layer's TypeError
    return o;
}

constexpr char kVectorizeSentencesDoc[] =
    "vectorize_sentences(sentence1, sentence2)\n--\n\n"
    "将两个句子转换为公共词表上的词频向量\n\n"
    "参数说明：\n"
    "    sentence1, sentence2: 句子（转小写、删除句号后按空白切分）\n\n"
    "返回值：\n"
    "    (vector1, vector2)：等长的词频列表，位置对应同一个词\n\n"
    "示例：\n"
    "    >>> from korvanta import vectorize_sentences\n"
    "    >>> vectorize_sentences('The cat.', 'the CAT sat')";

py::Object vectorize_sentences_impl(const py::Args& args) {
    // Braced initialisers run from left to right, so a bad sentence1 is reported before sentence2
    // is looked at. Each lowered temporary lives until its bytes have been copied.
    const std::vector<std::string> sentences{utf8_of(lowered(text_argument(args, "sentence1")).get()),
                                             utf8_of(lowered(text_argument(args, "sentence2")).get())};
    // Both sentences go into one call because positions are comparable only over a common
    // vocabulary. In the documented example that is the, cat and sat, so the counts are 1, 1, 0
    // and 1, 1, 1, up to the order of the words.
    auto vectors = tb::vectorize_sentences(sentences);
    return py::tuple(py::to_python(vectors[0]), py::to_python(vectors[1]));
}

constexpr char kVectorizeSentencesListDoc[] =
    "vectorize_sentences_list(sentences)\n--\n\n"
    "将多个句子转换为公共词表上的词频向量\n\n"
    "参数说明：\n"
    "    sentences: 句子列表\n\n"
    "返回值：\n"
    "    每个句子一个等长的词频列表\n\n"
    "示例：\n"
    "    >>> from korvanta import vectorize_sentences_list\n"
    "    >>> vectorize_sentences_list(['a b', 'b c'])";

py::Object vectorize_sentences_list_impl(const py::Args& args) {
    const auto texts = py::texts(args.get<std::vector<py::DataText>>("sentences"));
    std::vector<std::string> sentences;
    sentences.reserve(texts.size());
    for (const std::string& t : texts) {
        // The list arrives as C++ strings, so each is made a Python str again just to use the same
        // lower() as the two-sentence entry.
        const py::Object s = py::to_python(t);
        sentences.push_back(utf8_of(lowered(s.get()).get()));
    }
    return py::to_python(tb::vectorize_sentences(sentences));
}

constexpr char kJaccardSimilarityDoc[] =
    "jaccard_similarity(str1, str2)\n--\n\n"
    "计算两个文本词集合的Jaccard相似度\n\n"
    "参数说明：\n"
    "    str1, str2: 文本（转小写，只保留字母、数字和空白后按空白切分）\n\n"
    "返回值：\n"
    "    交集大小除以并集大小（0到1），两边都没有词时为0.0\n\n"
    "示例：\n"
    "    >>> from korvanta import jaccard_similarity\n"
    "    >>> jaccard_similarity('The quick brown fox', 'The lazy brown dog')";

// Both texts must pass through the same preprocessing, or equal words could differ by case or
// punctuation. The documented pair shares 'the' and 'brown' out of six distinct words, which gives
// 2 / 6, about 0.33.
py::Object jaccard_similarity_impl(const py::Args& args) {
    const std::string a = preprocess_text(text_argument(args, "str1"));
    const std::string b = preprocess_text(text_argument(args, "str2"));
    return py::to_python(tb::jaccard_similarity(a, b));
}

constexpr char kMinWordEditDistanceDoc[] =
    "min_word_edit_distance(str1, str2)\n--\n\n"
    "计算把一个文本的词集合变为另一个所需增删的词数\n\n"
    "参数说明：\n"
    "    str1, str2: 文本（预处理同jaccard_similarity）\n\n"
    "返回值：\n"
    "    需要删除的词数加需要添加的词数\n\n"
    "示例：\n"
    "    >>> from korvanta import min_word_edit_distance\n"
    "    >>> min_word_edit_distance('We expect demand to increase', 'We expect worldwide demand to increase')";

// Works on word sets, so word order and repetitions do not count. In the documented example only
// 'worldwide' has to be added and nothing removed, which gives 1.
py::Object min_word_edit_distance_impl(const py::Args& args) {
    const std::string a = preprocess_text(text_argument(args, "str1"));
    const std::string b = preprocess_text(text_argument(args, "str2"));
    return py::to_python(tb::min_word_edit_distance(a, b));
}

}  // namespace

const py::Function& vectorize_sentences = py::fastcall<vectorize_sentences_impl, kVectorizeSentencesDoc>();
const py::Function& vectorize_sentences_list =
    py::fastcall<vectorize_sentences_list_impl, kVectorizeSentencesListDoc>();
const py::Function& jaccard_similarity = py::fastcall<jaccard_similarity_impl, kJaccardSimilarityDoc>();
const py::Function& min_word_edit_distance = py::fastcall<min_word_edit_distance_impl, kMinWordEditDistanceDoc>();

}  // namespace korvanta::entries
