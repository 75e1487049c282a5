# The result data model of the library: areas of interest and data sets.
from libcpp cimport bool
from libcpp.string cimport string
from libcpp.optional cimport optional
from libcpp.utility cimport pair
from libcpp.vector cimport vector
from libc.stdint cimport uint64_t
from zelpyx.zelpy.core cimport Vector2
from zelpyx.zelpy.files cimport InterruptionCheck

cdef extern from "orvex/data/ZelDataTypes.h" namespace "orvex":
    enum ZelDataVariableType:
        pass
    enum CsDataSystemType:
        pass
    enum TensorType:
        pass

cdef extern from "orvex/data/ZelData.h" namespace "orvex":
    cdef cppclass ZelData:
        ZelData(const ZelData&) except +
        void clear() except +
        int numRows() except +
        int numColumns() except +
        size_t numVariables() except +
        int matrixSize() except +
        string varName(int) except +
        string varDescription(int) except +
        ZelDataVariableType varType(int) except +
        int varTypeInt(int) except +
        int findVariable(const string&) except +
        float* data(size_t) except +
        uint64_t variableListStamp() except +
        CsDataSystemType currentDataType() except +
        int addVariable(int, const string&, const string&) except +
        void deleteVariable(int) except +
        bool setVarAttributes(int, const string&, const string&, ZelDataVariableType) except +
        void clearSearchTrees() except +
        int findMaxIndex(int, float&) except +
        int findMinIndex(int, float&) except +
        bool lookupVariables(float, float, const vector[string]&, vector[float]&) except +
        pair[int, vector[float]] extractGlobalPoint(const Vector2&, bool, bool) except +

cdef extern from "orvex/data/StrainSettings.h" namespace "orvex":
    cdef cppclass StrainComputationSettings:
        int windowSize
        bool computePrincipalStrain
        bool reuseVariables
        TensorType tensorType
        bool computeTresca
        bool computeVonMises
        bool outputGradient
        bool addSizeToDescription
        string suffix
        vector[string] displacementVariables

    cdef cppclass StrainVariableIds:
        int exx, exy, eyy, fxx, fxy, fyx, fyy, e1, e2, gamma, tresca, vonmises

cdef extern from "orvex/data/ZelDataSet.h" namespace "orvex":
    cdef cppclass ZelDataSet:
        ZelDataSet() except +
        ZelDataSet(const ZelDataSet&) except +
        int numData() except +
        ZelData* data(int) except +
        CsDataSystemType currentDataType() except +
        const string& referenceImage() except +
        const string& deformedImage() except +
        void setReference(const string&) except +
        void setDeformed(const string&) except +
        optional[size_t] encodedSize() except +
        bool encode(char*, size_t, bool) except +
        bool decode(const char*, int, bool) except +
        @staticmethod
        bool headPlausible(const char*, int, uint64_t, bool) except +
        bool load(const string&, const InterruptionCheck&) except + nogil
        bool save(const string&, const InterruptionCheck&) except +
        optional[pair[double, double]] range(const string&) except +
        optional[pair[double, double]] sum_range(const string&, const string&) except +
        vector[int] triangulation(int) except +
